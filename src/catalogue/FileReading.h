#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace noctivox {

/// The whole content of the regular file at `location` (symbolic links followed). Absent, with
/// the reason in `error`, when it is not a regular file or a read fails. Thread-safe.
std::optional<std::string> readFileBytes(const std::filesystem::path& location, std::string* error);

}  // namespace noctivox
