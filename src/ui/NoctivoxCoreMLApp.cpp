/*
 * Ties the settings store to the main window and controls their lifetimes: the store is created
 * first, because the window keeps a reference to it, and outlives the window. The store's file
 * also supplies the models folder, which is looked up once while the window is being built.
 */
#include "ui/NoctivoxCoreMLApp.h"

#include <QSettings>

#include "identification/ModelsDirectory.h"
#include "settings/QSettingsStore.h"
#include "settings/SettingsKeys.h"
#include "ui/ContentView.h"
#include "ui/Dialogs.h"

namespace noctivox {

NoctivoxCoreMLApp::NoctivoxCoreMLApp() : settings_(std::make_unique<QSettingsStore>()) {
    window_ = std::make_unique<ContentView>(*settings_, standardDialogs(),
                                            modelsDirectory(settings_->fileName()));
}

NoctivoxCoreMLApp::~NoctivoxCoreMLApp() {
    // The window goes first, so that whatever it stores while closing is still included in the
    // sync.
    window_.reset();
    settings_->sync();
}

void NoctivoxCoreMLApp::open(const std::optional<std::filesystem::path>& folder) {
    if (folder) {
        window_->openFolder(*folder);
    }
    window_->show();
}

std::filesystem::path NoctivoxCoreMLApp::modelsDirectory(const QString& settingsFile) {
    // The settings store reads numbers only; the folder is a text, read from the same file.
    const QSettings settings(settingsFile, QSettings::IniFormat);
    // The length is passed explicitly, so the key needs no terminating null.
    const QString key = QString::fromUtf8(keys::kModelsDirectory.data(),
                                          static_cast<qsizetype>(keys::kModelsDirectory.size()));
    const QString setting = settings.value(key).toString();
    std::optional<std::filesystem::path> fromSetting;
    if (!setting.isEmpty()) {
        fromSetting = std::filesystem::path(setting.toStdString());
    }
    // An absent or empty setting leaves `fromSetting` without a value, which leaves the choice to
    // the search.
    return findModelsDirectory(std::nullopt, fromSetting);
}

}  // namespace noctivox
