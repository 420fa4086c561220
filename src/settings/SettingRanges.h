#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/SettingsKeys.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// The valid range of the numeric setting `key` (kNumericRanges, or the threshold range for a
/// "ProbCall…" or "ProbFinal…" key); nothing for a key that is not numeric.
std::optional<keys::NumericRange> numericRange(std::string_view key);

/// A stored numeric setting that is out of its range or no number.
struct SettingProblem {
    std::string key;
    /// One line naming the key, the stored value and the valid range.
    std::string message;
};

/// What is wrong with the value stored under `key`; nothing when it is absent, valid, or not a
/// numeric setting. The value is read as text, as every store gives it, so that a text an
/// integer getter would read as 0 ("8.0", "abc") is caught as well.
std::optional<SettingProblem> settingProblem(const SettingsStore& settings, std::string_view key);

/// The problems of every numeric setting of `settings`, in the order of kNumericRanges and then
/// kThresholdKeys.
std::vector<SettingProblem> settingProblems(const SettingsStore& settings);

/// A view of a store in which every numeric setting with a problem reads as absent, so that its
/// reader uses the built-in value; every other key reads through, and writes go to the store.
/// As thread-safe as the store it views.
class CheckedSettingsStore : public SettingsStore {
public:
    /// `base` must outlive the view.
    explicit CheckedSettingsStore(SettingsStore& base) : base_(base) {}

    bool contains(std::string_view key) const override;
    bool boolValue(std::string_view key) const override;
    std::int64_t integerValue(std::string_view key) const override;
    double doubleValue(std::string_view key) const override;
    std::string stringValue(std::string_view key) const override;
    void setValue(std::string_view key, const SettingValue& value) override;
    void remove(std::string_view key) override;

    /// The store as it is, problems and all.
    const SettingsStore& base() const { return base_; }

private:
    bool usable(std::string_view key) const;

    SettingsStore& base_;
};

}  // namespace noctivox
