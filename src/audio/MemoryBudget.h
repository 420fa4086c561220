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
/// system has no such pages or declines, and the memory's contents are not affected. Does
/// nothing after `setLargePageAdvice(false)`.
void adviseLargePages(void* start, std::size_t bytes);

/// Turns adviseLargePages on (the default) or off for the whole process. A large page is cheap
/// to fault in for one thread, but when many threads fault in fresh large pages at once they
/// wait for one another: on a 15-core virtual machine, 15 threads filling 20 MB each took
/// 0.15–0.5 s with large pages and 0.03–0.07 s with ordinary ones. Thread-safe.
void setLargePageAdvice(bool enabled);

}  // namespace noctivox
