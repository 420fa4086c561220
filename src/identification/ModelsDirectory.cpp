/*
 * Picks the folder that models are loaded from, going from the caller's choices through the
 * installed places to the source tree. findModelsDirectory tries the candidates in order but does
 * not read the setting itself: a caller passes in what modelsDirectorySetting gives.
 */
#include "identification/ModelsDirectory.h"

#include <system_error>

#include "settings/SettingsKeys.h"

namespace noctivox {

std::filesystem::path installedModelsDirectory() {
    return NOCTIVOX_INSTALLED_MODELS_DIR;
}

std::optional<std::filesystem::path> modelsBesideProgram() {
    std::error_code ec;
    // Linux links this path to the running executable; the error_code form avoids an exception
    // where the link cannot be read.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty())
        return std::nullopt;
    // Normalising works on the text alone: /opt/x/bin/app gives /opt/x/share/noctivox/models.
    return (program.parent_path() / ".." / "share" / "noctivox" / "models").lexically_normal();
}

std::filesystem::path sourceModelsDirectory() {
    return NOCTIVOX_SOURCE_MODELS_DIR;
}

std::optional<std::filesystem::path> modelsDirectorySetting(const SettingsStore& settings) {
    const std::string text = settings.stringValue(keys::kModelsDirectory);
    if (text.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(text);
}

std::filesystem::path findModelsDirectory(
    const std::optional<std::filesystem::path>& explicitDirectory,
    const std::optional<std::filesystem::path>& settingDirectory) {
    if (explicitDirectory && !explicitDirectory->empty())
        return *explicitDirectory;
    if (settingDirectory && !settingDirectory->empty())
        return *settingDirectory;
    std::error_code ec;
    if (const auto beside = modelsBesideProgram();
        beside && std::filesystem::is_directory(*beside, ec)) {
        return *beside;
    }
    if (std::filesystem::is_directory(installedModelsDirectory(), ec)) {
        return installedModelsDirectory();
    }
    return sourceModelsDirectory();
}

}  // namespace noctivox
