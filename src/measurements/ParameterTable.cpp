/*
 * Builds a fixed, ordered catalogue of parameter names, units and meanings on first use and serves
 * it whole, as a list of leading names, or by name search. The order of the add calls is the order
 * callers see, and the feature names are a prefix of it, so inserting or moving a row shifts the
 * position of those behind it. Everything handed out refers to one static table that lives until
 * the program ends.
 */
#include "measurements/ParameterTable.h"

#include <array>
#include <deque>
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

// Initialisation of a local static runs once even when several threads arrive together, and the
// table is constant afterwards, so readers need no lock.
const Table& table() {
    static const Table built = [] {
        Table t;
        // Meant for string literals, whose text outlives the table; a view of a temporary string
        // would dangle.
        auto add = [&t](std::string_view name, std::string_view unit, std::string_view meaning) {
            t.entries.push_back({name, unit, meaning});
        };
        // The texts are stored first and the views taken from the stored copies. A short name such
        // as "X10" may lie inside the string object itself, so the object must not move; appending
        // to a deque leaves references to its elements valid.
        auto addGenerated = [&t](std::string name, std::string_view unit, std::string meaning) {
            const std::string& storedName = t.texts.emplace_back(std::move(name));
            const std::string& storedMeaning = t.texts.emplace_back(std::move(meaning));
            t.entries.push_back({storedName, unit, storedMeaning});
        };

        add("Dur", "ms", "call duration");
        add("Sfreq", "kHz", "start frequency");
        add("Efreq", "kHz", "end frequency");
        add("NMod", "0.01 ms",
            "height of the frequency profile peak (time in the peak 1-kHz band)");
        add("FMod", "kHz", "1-kHz band of the frequency profile peak");
        add("FRmin", "kHz", "mean frequency of the flattest contour step");
        add("Rmin", "kHz/ms", "absolute slope of the flattest contour step");
        add("tRmin", "ms", "time value of the flattest contour step");
        add("Rlastms", "kHz/ms", "mean slope over the contour points n - 12 ... n - 6");
        add("Flastms", "kHz", "mean frequency over the contour points n - 12 ... n - 6");
        add("Fknee", "kHz", "frequency at the knee");
        add("Alphaknee", "degrees", "bend angle at the knee");
        // Smoothed slopes count per contour step of 0.1 ms, unlike Rmin and Rlastms, which count
        // per ms: 0.5 here corresponds to 5 there.
        add("Rknee", "kHz per 0.1 ms", "smoothed slope at the knee");
        add("ptknee", "fraction", "position of the knee as a fraction of the contour");
        add("Fmk", "kHz", "frequency at the end bend");
        add("Alphamk", "degrees", "bend angle at the end bend");
        add("Rmk", "kHz per 0.1 ms", "smoothed slope at the end bend");
        add("ptmk", "fraction", "position of the end bend as a fraction of the contour");
        add("Fmed", "kHz", "median contour frequency");
        add("Fmidt", "kHz", "contour frequency at mid-call");
        add("Fmidf", "kHz", "frequency half-way between the lowest and highest contour value");
        add("tmidf", "ms", "time at which the contour first reaches Fmidf");
        add("ptmidf", "fraction", "tmidf as a fraction of the call duration");
        add("PFmidt", "fraction",
            "position of Fmidt between the lowest (0) and highest (1) contour value");
        add("Rmidt", "kHz per 0.1 ms", "smoothed slope at mid-call");
        add("Rmed", "kHz per 0.1 ms", "median slope");
        add("Rges", "kHz per 0.1 ms", "mean slope");
        add("Dfm", "ms", "duration of the longest frequency-modulated stretch");
        add("Dqcf", "ms", "duration of the longest quasi-constant-frequency stretch");
        add("Typ", "",
            "call type: 1 quasi-constant frequency, 2 both, 3 frequency-modulated, 0 neither");
        // The number is the lower edge of the band: X10 covers 10 to 11 kHz and X60 covers 60 to
        // 61.
        for (int band = 10; band <= 60; ++band) {
            const std::string b = std::to_string(band);
            addGenerated("X" + b, "0.01 ms",
                         "time in the 1-kHz band " + b + " to " + std::to_string(band + 1) +
                             " kHz (smoothed profile)");
        }
        // From here the number is the middle of the band: X62 covers 61 to 63 kHz, joining X60
        // without a gap, and X150 ends at 151.
        for (int band = 62; band <= 150; band += 2) {
            addGenerated("X" + std::to_string(band), "0.01 ms",
                         "time in the 2-kHz band " + std::to_string(band - 1) + " to " +
                             std::to_string(band + 1) + " kHz (smoothed profile)");
        }
        // Follows 30 named rows and 96 bands, so it has index 126 and enters the feature names
        // only if kClassifierFeatureCount is larger than that.
        add("Start", "ms", "start time of the call within the recording");

        // Nothing checks the bound here: the table must hold at least kClassifierFeatureCount
        // rows.
        for (std::size_t i = 0; i < kClassifierFeatureCount; ++i) {
            t.featureNames[i] = t.entries[i].name;
        }
        // Returning the table, even by a move, keeps the deque's strings at their addresses, so
        // the views stay valid.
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

// A linear, case-sensitive search; the pointer refers into the static table and must not be
// deleted, and an unknown name gives null.
const ParameterInfo* findParameter(std::string_view name) {
    for (const ParameterInfo& info : table().entries) {
        if (info.name == name)
            return &info;
    }
    return nullptr;
}

}  // namespace noctivox
