#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <variant>

namespace noctivox {

/// A stored setting value. Stores that keep only text (an INI file) hand back strings; the getters
/// of SettingsStore convert between the kinds the way QVariant does.
using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

/// Key-value store of user settings with typed getters and a presence test.
///
/// Core code receives a `const SettingsStore&` and never reads a global store. An absent value
/// reads as false, 0 or 0.0; callers that have a built-in default test `contains` first.
/// Implementations are not required to be thread-safe for writing; concurrent reads are fine.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    /// True when the store holds a value under `key`.
    virtual bool contains(std::string_view key) const = 0;
    /// The boolean under `key`; false when absent.
    virtual bool boolValue(std::string_view key) const = 0;
    /// The integer under `key`; 0 when absent or not convertible.
    virtual std::int64_t integerValue(std::string_view key) const = 0;
    /// The 64-bit float under `key`; 0.0 when absent or not convertible.
    virtual double doubleValue(std::string_view key) const = 0;
    /// The text under `key` (a number or boolean in its usual text form); empty when absent.
    virtual std::string stringValue(std::string_view key) const = 0;
    /// Stores `value` under `key`, replacing what was there.
    virtual void setValue(std::string_view key, const SettingValue& value) = 0;
    /// Removes the value under `key`, so that its reader uses the built-in value again (no
    /// effect when absent).
    virtual void remove(std::string_view key) = 0;
};

/// Conversions used by stores that hold SettingValue, matching QVariant's:
/// strings "true"/"false" for booleans, C-locale numbers, doubles rounded to integers.
bool settingToBool(const SettingValue& value);
std::int64_t settingToInteger(const SettingValue& value);
double settingToDouble(const SettingValue& value);
std::string settingToString(const SettingValue& value);

/// Reads a command-line or text value: "true"/"false" → boolean, a whole number → integer,
/// a C-locale number → 64-bit float, anything else stays text.
SettingValue parseSettingValue(std::string_view text);

}  // namespace noctivox
