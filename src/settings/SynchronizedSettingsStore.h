#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "settings/SettingsStore.h"

namespace noctivox {

/// A view of a store that lets one thread write while others read: every call goes through one
/// lock. The desktop window writes the user's choices on its own thread while recordings are
/// loaded and searched on worker threads, and neither QSettings nor the checked view promise
/// that for one object. `base` must outlive the view.
class SynchronizedSettingsStore : public SettingsStore {
  public:
    explicit SynchronizedSettingsStore(SettingsStore& base) : base_(base) {}

    bool contains(std::string_view key) const override {
        const std::lock_guard lock(mutex_);
        return base_.contains(key);
    }
    bool boolValue(std::string_view key) const override {
        const std::lock_guard lock(mutex_);
        return base_.boolValue(key);
    }
    std::int64_t integerValue(std::string_view key) const override {
        const std::lock_guard lock(mutex_);
        return base_.integerValue(key);
    }
    double doubleValue(std::string_view key) const override {
        const std::lock_guard lock(mutex_);
        return base_.doubleValue(key);
    }
    std::string stringValue(std::string_view key) const override {
        const std::lock_guard lock(mutex_);
        return base_.stringValue(key);
    }
    void setValue(std::string_view key, const SettingValue& value) override {
        const std::lock_guard lock(mutex_);
        base_.setValue(key, value);
    }
    void remove(std::string_view key) override {
        const std::lock_guard lock(mutex_);
        base_.remove(key);
    }

  private:
    mutable std::mutex mutex_;
    SettingsStore& base_;
};

}  // namespace noctivox
