#pragma once

#include <filesystem>
#include <optional>

#include "settings/SettingsStore.h"

namespace noctivox {

/// The folder the pipelines load their model files from, the first of:
/// 1. `explicitDirectory` (the command line's --models), as given;
/// 2. `settingDirectory`, the text of the setting "ModelsDirectory", as given;
/// 3. the installed data folder (<prefix>/share/noctivox/models) when it exists;
/// 4. the source tree's models/ folder.
/// Empty paths count as not given. A folder given by the user is used even when it does not
/// exist, so that its models fail to load rather than others being used silently.
std::filesystem::path findModelsDirectory(
    const std::optional<std::filesystem::path>& explicitDirectory = std::nullopt,
    const std::optional<std::filesystem::path>& settingDirectory = std::nullopt);

/// The folder named by the setting "ModelsDirectory"; nothing when it is unset or empty.
std::optional<std::filesystem::path> modelsDirectorySetting(const SettingsStore& settings);

/// Where an installed Noctivox keeps its models.
std::filesystem::path installedModelsDirectory();
/// The models/ folder of the source tree this library was built from.
std::filesystem::path sourceModelsDirectory();

}  // namespace noctivox
