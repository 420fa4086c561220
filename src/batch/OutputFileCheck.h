#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace noctivox {

/// Why the tool may not write a result file at `path`, or nothing when it may: `path` names
/// nothing yet, or a regular file, which the result then replaces whole. Anything else is left
/// alone: a folder, a device, a named pipe or a socket ("it is not a file"), and a symbolic link
/// ("it is a symbolic link"), whose target the writer would reach or replace unseen. The link
/// itself is looked at, not followed.
std::optional<std::string> outputFileProblem(const std::filesystem::path& path);

}  // namespace noctivox
