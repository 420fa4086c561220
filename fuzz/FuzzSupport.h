#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace noctivox::fuzz {

/// A folder of this fuzzing process alone (under the system's temporary folder), created on
/// first use and removed when the process exits normally. Parallel fuzzing jobs each get their
/// own, so that they never read each other's half-written inputs.
const std::filesystem::path& scratchFolder();

/// Replaces the file `name` in scratchFolder() by the `size` bytes at `data` and returns its
/// location. Aborts when the file cannot be written: a fuzzer that silently tested an empty or
/// stale file would report coverage it never reached.
std::filesystem::path writeScratchFile(std::string_view name, const std::uint8_t* data,
                                       std::size_t size);

/// Drops every diagnostic line: the readers print one per refused input, thousands per second.
void silenceDiagnostics();

}  // namespace noctivox::fuzz
