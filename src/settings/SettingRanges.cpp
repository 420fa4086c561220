/*
 * Checks stored numeric settings against their permitted ranges and hides the failing ones from
 * readers. A key is resolved to a range, the stored text is parsed and compared with it, and a
 * failure becomes a message for the user. The checked store repeats this test on each read, so a
 * corrected value counts at once.
 */
#include "settings/SettingRanges.h"

#include <charconv>
#include <variant>

namespace noctivox {

namespace {

/// The shortest text of a range bound ("2", "0.01", "5000").
std::string boundText(double value) {
    // The shortest round-trip form of a double needs at most 24 characters. to_chars ignores the
    // locale and writes no terminator, so the string is built up to the end pointer.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// The low-pass cutoff gives "a number from 0.01 to 5000 (kHz)"; an empty unit drops the brackets.
std::string rangeText(const keys::NumericRange& range) {
    std::string text = range.whole ? "a whole number from " : "a number from ";
    text += boundText(range.lowest) + " to " + boundText(range.highest);
    if (!range.unit.empty()) {
        text += " (";
        text += range.unit;
        text += ')';
    }
    return text;
}

}  // namespace

std::optional<keys::NumericRange> numericRange(std::string_view key) {
    for (const keys::NumericRange& range : keys::kNumericRanges) {
        if (range.key == key)
            return range;
    }
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        // The range built here keeps the caller's view as its key, so it must not outlive the text
        // behind `key`.
        if (entry.callKey == key || entry.finalKey == key)
            return keys::NumericRange{key, keys::kLowestThreshold, keys::kHighestThreshold, false,
                                      "probability"};
    }
    return std::nullopt;
}

std::optional<SettingProblem> settingProblem(const SettingsStore& settings, std::string_view key) {
    const std::optional<keys::NumericRange> range = numericRange(key);
    if (!range || !settings.contains(key))
        return std::nullopt;
    const std::string text = settings.stringValue(key);
    const SettingValue value = parseSettingValue(text);
    std::optional<double> number;
    // A whole number suits either kind of range, a fractional type only one that is not whole: for
    // "samplehi", "8" passes but "8.0" parses as a double and is refused. Booleans and other text
    // leave `number` empty.
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        number = static_cast<double>(*whole);
    } else if (const auto* real = std::get_if<double>(&value); real != nullptr && !range->whole) {
        number = *real;
    }
    // Written as a negation so that NaN is caught as well.
    if (number && !(*number >= range->lowest && *number <= range->highest))
        number.reset();
    if (number)
        return std::nullopt;
    return SettingProblem{std::string(key), "setting \"" + std::string(key) + "\" is \"" + text +
                                                "\"; it must be " + rangeText(*range)};
}

std::vector<SettingProblem> settingProblems(const SettingsStore& settings) {
    std::vector<SettingProblem> problems;
    auto check = [&](std::string_view key) {
        if (std::optional<SettingProblem> problem = settingProblem(settings, key))
            problems.push_back(std::move(*problem));
    };
    for (const keys::NumericRange& range : keys::kNumericRanges) check(range.key);
    for (const keys::ThresholdKeys& entry : keys::kThresholdKeys) {
        check(entry.callKey);
        check(entry.finalKey);
    }
    return problems;
}

// A key without a numeric range never has a problem, so it stays usable.
bool CheckedSettingsStore::usable(std::string_view key) const {
    return !settingProblem(base_, key);
}

// A refused value must look absent here, because callers test this before falling back to their
// built-in default. The getters alone cannot tell them: "srahead" stored as 1, below its lowest
// value 2, simply reads as 0.
bool CheckedSettingsStore::contains(std::string_view key) const {
    return base_.contains(key) && usable(key);
}

bool CheckedSettingsStore::boolValue(std::string_view key) const {
    return usable(key) && base_.boolValue(key);
}

std::int64_t CheckedSettingsStore::integerValue(std::string_view key) const {
    return usable(key) ? base_.integerValue(key) : 0;
}

double CheckedSettingsStore::doubleValue(std::string_view key) const {
    return usable(key) ? base_.doubleValue(key) : 0.0;
}

std::string CheckedSettingsStore::stringValue(std::string_view key) const {
    return usable(key) ? base_.stringValue(key) : std::string();
}

void CheckedSettingsStore::remove(std::string_view key) {
    base_.remove(key);
}

// No range test happens on writing: an out-of-range number is stored and then reads as absent
// through this view.
void CheckedSettingsStore::setValue(std::string_view key, const SettingValue& value) {
    base_.setValue(key, value);
}

}  // namespace noctivox
