#pragma once

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

namespace noctivox {

class ContentView;
class QSettingsStore;

/// The application: opens the one main window over the user's settings store, optionally on a
/// folder given on the command line. Create after the QApplication.
class NoctivoxCoreMLApp {
  public:
    NoctivoxCoreMLApp();
    ~NoctivoxCoreMLApp();

    /// Shows the window; scans `folder` first when given.
    void open(const std::optional<std::filesystem::path>& folder);

    ContentView& window() { return *window_; }

    /// The models folder: the setting "ModelsDirectory" when it is set, else the installed or
    /// the source tree's models.
    static std::filesystem::path modelsDirectory(const QString& settingsFile);

  private:
    std::unique_ptr<QSettingsStore> settings_;
    std::unique_ptr<ContentView> window_;
};

}  // namespace noctivox
