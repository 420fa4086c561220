#pragma once

#include <map>
#include <string>

#include "settings/SettingsStore.h"

namespace noctivox {

/// In-memory settings store (tests, command-line overrides).
class MemorySettingsStore : public SettingsStore {
public:
    MemorySettingsStore() = default;

    bool contains(std::string_view key) const override;
    bool boolValue(std::string_view key) const override;
    std::int64_t integerValue(std::string_view key) const override;
    double doubleValue(std::string_view key) const override;
    std::string stringValue(std::string_view key) const override;
    void setValue(std::string_view key, const SettingValue& value) override;

    void remove(std::string_view key) override;

private:
    const SettingValue* find(std::string_view key) const;

    std::map<std::string, SettingValue, std::less<>> values_;
};

/// A store whose own values take precedence over a base store; writes go to the base.
/// Used for `--set KEY=VALUE` options laid over the user's settings.
class LayeredSettingsStore : public SettingsStore {
public:
    LayeredSettingsStore(const MemorySettingsStore& overrides, SettingsStore& base)
        : overrides_(overrides), base_(base) {}

    bool contains(std::string_view key) const override;
    bool boolValue(std::string_view key) const override;
    std::int64_t integerValue(std::string_view key) const override;
    double doubleValue(std::string_view key) const override;
    std::string stringValue(std::string_view key) const override;
    void setValue(std::string_view key, const SettingValue& value) override;
    /// Removes the value from the base; an override of this run stays.
    void remove(std::string_view key) override;

private:
    const MemorySettingsStore& overrides_;
    SettingsStore& base_;
};

}  // namespace noctivox
