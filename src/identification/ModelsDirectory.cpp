#include "identification/ModelsDirectory.h"

#include <system_error>

namespace noctivox {

std::filesystem::path installedModelsDirectory() { return NOCTIVOX_INSTALLED_MODELS_DIR; }

std::filesystem::path sourceModelsDirectory() { return NOCTIVOX_SOURCE_MODELS_DIR; }

std::filesystem::path findModelsDirectory(
    const std::optional<std::filesystem::path>& explicitDirectory,
    const std::optional<std::filesystem::path>& settingDirectory) {
    if (explicitDirectory && !explicitDirectory->empty()) return *explicitDirectory;
    if (settingDirectory && !settingDirectory->empty()) return *settingDirectory;
    std::error_code ec;
    if (std::filesystem::is_directory(installedModelsDirectory(), ec)) {
        return installedModelsDirectory();
    }
    return sourceModelsDirectory();
}

}  // namespace noctivox
