/*
 * Builds one constant table of parameter names, units and meanings on first use and serves it from
 * then on. Measured entries come first, then shape entries, the generated X bands and "Start"; the
 * feature names are the leading part of that same sequence, so reordering the steps changes them.
 */
#include "measurements/ParameterTable.h"

#include <array>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

namespace noctivox {

namespace {

struct Table {
    std::vector<ParameterInfo> entries;
    std::array<std::string_view, kClassifierFeatureCount> featureNames;
    // Generated names and meanings of the X keys; a deque keeps the texts in place.
    std::deque<std::string> texts;
};

const Table& table() {
    static const Table built = [] {
        Table t;
        auto add = [&t](std::string_view name, std::string_view unit, std::string_view meaning) {
            t.entries.push_back({name, unit, meaning});
        };
        auto addGenerated = [&t](std::string name, std::string_view unit, std::string meaning) {
            // The entry's views point into these strings. Appending to a vector could move short
            // texts stored inside the string objects and leave earlier views dangling.
            const std::string& storedName = t.texts.emplace_back(std::move(name));
            const std::string& storedMeaning = t.texts.emplace_back(std::move(meaning));
            t.entries.push_back({storedName, unit, storedMeaning});
        };

        t.entries.assign(std::begin(kMeasuredParameters), std::end(kMeasuredParameters));
        t.entries.insert(t.entries.end(), std::begin(kShapeParameters), std::end(kShapeParameters));
        for (const XBandRange& range : kXBandRanges) {
            // `band` names the upper step of its band: with width 2, band 30 reads "29 to 31 kHz".
            for (int band = range.first; band <= range.last; band += range.width) {
                addGenerated(xBandKey(band), "0.01 ms",
                             "time in the " + std::to_string(range.width) + "-kHz band " +
                                 std::to_string(band - range.width + 1) + " to " +
                                 std::to_string(band + 1) + " kHz (smoothed profile)");
            }
        }
        add("Start", "ms", "start time of the call within the recording");

        // Needs at least kClassifierFeatureCount entries in place, so it runs last.
        for (std::size_t i = 0; i < kClassifierFeatureCount; ++i) {
            t.featureNames[i] = t.entries[i].name;
        }
        return t;
    }();
    return built;
}

}  // namespace

std::span<const ParameterInfo> parameterTable() {
    return table().entries;
}

std::span<const std::string_view> classifierFeatureNames() {
    return table().featureNames;
}

// Linear search by exact name; the pointer refers to the static table, so callers must not free
// it.
const ParameterInfo* findParameter(std::string_view name) {
    for (const ParameterInfo& info : table().entries) {
        if (info.name == name)
            return &info;
    }
    return nullptr;
}

}  // namespace noctivox
