#pragma once

#include <QSettings>
#include <memory>

#include "settings/SettingsStore.h"

namespace noctivox {

/// SettingsStore over QSettings in INI format: the user's store (organisation and application
/// "Noctivox" under the user's configuration folder) or a given INI file. Values read with
/// QVariant's conversions. Not thread-safe for writing.
class QSettingsStore : public SettingsStore {
public:
    /// The user's own store.
    QSettingsStore();
    /// The INI file at `path` instead of the user's store.
    explicit QSettingsStore(const QString& path);

    bool contains(std::string_view key) const override;
    bool boolValue(std::string_view key) const override;
    std::int64_t integerValue(std::string_view key) const override;
    double doubleValue(std::string_view key) const override;
    std::string stringValue(std::string_view key) const override;
    void setValue(std::string_view key, const SettingValue& value) override;
    void remove(std::string_view key) override;

    /// Where the values are kept.
    QString fileName() const { return settings_->fileName(); }
    /// Writes pending changes to disk.
    void sync() { settings_->sync(); }
    /// False once reading or writing the file failed.
    bool ok() const { return settings_->status() == QSettings::NoError; }

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace noctivox
