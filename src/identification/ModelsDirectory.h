#pragma once

#include <filesystem>
#include <optional>

#include "settings/SettingsStore.h"

namespace noctivox {

/// The folder the pipelines load their model files from, the first of:
/// 1. `explicitDirectory` (the command line's --models), as given;
/// 2. `settingDirectory`, the text of the setting "ModelsDirectory", as given;
/// 3. the data folder of the installation the running program belongs to
///    (<program folder>/../share/noctivox/models) when it exists, so that an installation
///    moved or made under another prefix finds its own models;
/// 4. the installed data folder of the configured prefix (<prefix>/share/noctivox/models)
///    when it exists;
/// 5. the source tree's models/ folder.
/// Empty paths count as not given. A folder given by the user is used even when it does not
/// exist, so that its models fail to load rather than others being used silently.
std::filesystem::path findModelsDirectory(
    const std::optional<std::filesystem::path>& explicitDirectory = std::nullopt,
    const std::optional<std::filesystem::path>& settingDirectory = std::nullopt);

/// The folder named by the setting "ModelsDirectory"; nothing when it is unset or empty.
std::optional<std::filesystem::path> modelsDirectorySetting(const SettingsStore& settings);

/// Where an installed Noctivox keeps its models.
std::filesystem::path installedModelsDirectory();
/// <program folder>/../share/noctivox/models for the running program; nothing when the
/// program's path cannot be read.
std::optional<std::filesystem::path> modelsBesideProgram();
/// The models/ folder of the source tree this library was built from.
std::filesystem::path sourceModelsDirectory();

}  // namespace noctivox
