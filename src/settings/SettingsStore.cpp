/*
 * Converts setting values between bool, integer, double and text, and turns raw text into the
 * narrowest kind that fits. Each conversion tests the variant's alternatives in turn and treats
 * what remains as a string. Text goes through two strict parsers that return nullopt on failure,
 * which the getters turn into zero and parseSettingValue takes as a cue to try the next kind.
 */
#include "settings/SettingsStore.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace noctivox {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> parseWhole(std::string_view text) {
    text = trimmed(text);
    // from_chars accepts a minus sign but no plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12ab" and "2.5" fail, as does a number outside the
    // 64-bit range.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string copy(text);
    // from_chars ignores the locale: settings are always written with a decimal point.
    double value = 0.0;
    auto [end, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ec == std::errc() && end == copy.data() + copy.size()) {
        return value;
    }
    // Second try without the leading plus sign, which from_chars rejects.
    if (!copy.empty() && copy.front() == '+') {
        auto [end2, ec2] = std::from_chars(copy.data() + 1, copy.data() + copy.size(), value);
        if (ec2 == std::errc() && end2 == copy.data() + copy.size()) {
            return value;
        }
    }
    return std::nullopt;
}

std::int64_t roundToInteger(double value) {
    // Casting NaN or an infinity to an integer is undefined behaviour.
    if (!std::isfinite(value)) {
        return 0;
    }
    double rounded = std::round(value);
    // The limit lies just under 2^63 (about 9.223e18), so the cast below stays in range; larger
    // values saturate.
    if (rounded >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

bool settingToBool(const SettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    if (const double* d = std::get_if<double>(&value)) return *d != 0.0;
    const std::string& s = std::get<std::string>(value);
    // Any other text counts as true, even "no" or "0.0".
    return !(s.empty() || s == "0" || equalsIgnoringCase(s, "false"));
}

std::int64_t settingToInteger(const SettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const double* d = std::get_if<double>(&value)) return roundToInteger(*d);
    // Text is not rounded: the string "2.5" gives 0, while the double 2.5 gives 3.
    return parseWhole(std::get<std::string>(value)).value_or(0);
}

double settingToDouble(const SettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const double* d = std::get_if<double>(&value)) return *d;
    return parseDouble(std::get<std::string>(value)).value_or(0.0);
}

std::string settingToString(const SettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const double* d = std::get_if<double>(&value)) {
        char buffer[32];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, so 0.1 becomes "0.1"; 32 characters are enough for that.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    return std::get<std::string>(value);
}

SettingValue parseSettingValue(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    // Whole numbers go first, or "3" would become the double 3.0. An integer too large for 64 bits
    // falls through and becomes a double.
    if (auto whole = parseWhole(text)) return *whole;
    if (auto number = parseDouble(text)) return *number;
    return std::string(text);
}

}  // namespace noctivox
