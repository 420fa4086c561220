#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace noctivox {

/// Why `location` is no file to read (the system's reason when its status cannot be taken, or
/// "not a regular file" for a directory, device or pipe, which could block a reader); absent for
/// a regular file (symbolic links followed). Thread-safe.
std::optional<std::string> notAFileToRead(const std::filesystem::path& location);

/// The whole content of the regular file at `location` (symbolic links followed). Absent, with
/// the reason in `error`, when it is not a regular file or a read fails. Thread-safe.
std::optional<std::string> readFileBytes(const std::filesystem::path& location, std::string* error);

/// Hands the content of the regular file at `location` from byte `from` on to `piece`, a piece
/// of up to 1 MiB at a time, until the end or until `piece` returns false. False, with the
/// reason in `error`, when it is not a regular file or a read fails. Thread-safe.
bool forEachFilePiece(const std::filesystem::path& location, std::uint64_t from, std::string* error,
                      const std::function<bool(std::string_view)>& piece);

}  // namespace noctivox
