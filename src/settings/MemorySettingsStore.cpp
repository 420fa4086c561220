/*
 * Implements a settings store held in a map and a two-layer store that lays such a map over a base
 * store. The map store's typed getters share one lookup and convert the held variant as it is
 * read, so a value stored as one kind can be fetched as another. The layered store chooses its
 * layer anew for each key and call, while writes and removals reach only the base.
 */
#include "settings/MemorySettingsStore.h"

namespace noctivox {

// The map's transparent comparator lets a string_view be looked up without building a std::string.
// The pointer holds until that entry is erased.
const SettingValue* MemorySettingsStore::find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool MemorySettingsStore::contains(std::string_view key) const { return find(key) != nullptr; }

bool MemorySettingsStore::boolValue(std::string_view key) const {
    const SettingValue* value = find(key);
    return value ? settingToBool(*value) : false;
}

std::int64_t MemorySettingsStore::integerValue(std::string_view key) const {
    const SettingValue* value = find(key);
    return value ? settingToInteger(*value) : 0;
}

double MemorySettingsStore::doubleValue(std::string_view key) const {
    const SettingValue* value = find(key);
    return value ? settingToDouble(*value) : 0.0;
}

std::string MemorySettingsStore::stringValue(std::string_view key) const {
    const SettingValue* value = find(key);
    return value ? settingToString(*value) : std::string();
}

void MemorySettingsStore::setValue(std::string_view key, const SettingValue& value) {
    values_.insert_or_assign(std::string(key), value);
}

void MemorySettingsStore::remove(std::string_view key) {
    auto it = values_.find(key);
    if (it != values_.end()) {
        values_.erase(it);
    }
}

bool LayeredSettingsStore::contains(std::string_view key) const {
    return overrides_.contains(key) || base_.contains(key);
}

// Presence decides, not the value: an override holding false still hides a true in the base.
bool LayeredSettingsStore::boolValue(std::string_view key) const {
    return overrides_.contains(key) ? overrides_.boolValue(key) : base_.boolValue(key);
}

std::int64_t LayeredSettingsStore::integerValue(std::string_view key) const {
    return overrides_.contains(key) ? overrides_.integerValue(key) : base_.integerValue(key);
}

double LayeredSettingsStore::doubleValue(std::string_view key) const {
    return overrides_.contains(key) ? overrides_.doubleValue(key) : base_.doubleValue(key);
}

std::string LayeredSettingsStore::stringValue(std::string_view key) const {
    return overrides_.contains(key) ? overrides_.stringValue(key) : base_.stringValue(key);
}

void LayeredSettingsStore::remove(std::string_view key) {
    base_.remove(key);
}

// While an override exists for the key, later reads still return the override, not the value
// written here.
void LayeredSettingsStore::setValue(std::string_view key, const SettingValue& value) {
    base_.setValue(key, value);
}

}  // namespace noctivox
