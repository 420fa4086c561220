#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace noctivox {

/// Bytes this process can still take before the system runs out of memory: what the kernel
/// reports as available (free memory plus the caches it can reclaim) plus free swap, and no more
/// than the address-space limit of the process leaves. Nothing when the system does not tell.
/// Thread-safe.
std::optional<std::uint64_t> availableMemoryBytes();

/// False when `bytes` more would not fit in availableMemoryBytes(); true when they fit, when the
/// available memory cannot be told, and for requests of up to 64 MiB (which are not checked).
/// Readers ask before a large allocation: with the usual overcommitting kernel an allocation beyond
/// what is there succeeds, and filling it gets the whole application killed instead of the one file
/// refused.
bool fitsInMemory(std::uint64_t bytes);

/// Asks the system to back the untouched memory [`start`, `start` + `bytes`) with large pages
/// where it can. Filling a buffer of a hundred megabytes page by page costs tens of thousands
/// of page faults; with 2 MiB pages it costs a few dozen. Only a hint: nothing happens where the
/// system has no such pages or declines, and the memory's contents are not affected.
void adviseLargePages(void* start, std::size_t bytes);

}  // namespace noctivox
