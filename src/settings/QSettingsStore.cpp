/*
 * Adapts a QSettings object in INI format to the settings interface. Reads go through QVariant,
 * and a missing key gives an invalid one that converts to false, 0, 0.0 or empty text. Writes turn
 * the alternative held by the setting value into a matching QVariant, which QSettings may keep in
 * memory until it syncs.
 */
#include "settings/QSettingsStore.h"

namespace noctivox {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString toQString(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

QSettingsStore::QSettingsStore()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Noctivox"),
                                            QStringLiteral("Noctivox"))) {}

QSettingsStore::QSettingsStore(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

bool QSettingsStore::contains(std::string_view key) const {
    return settings_->contains(toQString(key));
}

bool QSettingsStore::boolValue(std::string_view key) const {
    return settings_->value(toQString(key)).toBool();
}

std::int64_t QSettingsStore::integerValue(std::string_view key) const {
    const QVariant value = settings_->value(toQString(key));
    bool ok = false;
    // Trying the integer first keeps large 64-bit values exact, which a detour through double
    // would not. An absent key or a text such as "abc" fails both conversions and gives 0.
    const qlonglong whole = value.toLongLong(&ok);
    if (ok) {
        return whole;
    }
    // "2.5" in an INI file: QVariant refuses it as an integer; the number rounds, as a stored
    // double would.
    const double number = value.toDouble(&ok);
    return ok ? settingToInteger(SettingValue(number)) : 0;
}

double QSettingsStore::doubleValue(std::string_view key) const {
    return settings_->value(toQString(key)).toDouble();
}

std::string QSettingsStore::stringValue(std::string_view key) const {
    return settings_->value(toQString(key)).toString().toStdString();
}

void QSettingsStore::remove(std::string_view key) {
    settings_->remove(toQString(key));
}

void QSettingsStore::setValue(std::string_view key, const SettingValue& value) {
    QVariant variant;
    if (const bool* b = std::get_if<bool>(&value)) {
        variant = *b;
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
        // std::int64_t may be long, a type distinct from the qlonglong that QVariant takes.
        variant = static_cast<qlonglong>(*i);
    } else if (const double* d = std::get_if<double>(&value)) {
        variant = *d;
    } else {
        variant = QString::fromStdString(std::get<std::string>(value));
    }
    settings_->setValue(toQString(key), variant);
}

}  // namespace noctivox
