/*
 * Estimates how much more memory the process can take, so that callers can test a large allocation
 * beforehand. Each estimate reads the system's figures afresh, adds free swap to available memory
 * and caps the sum at what the address-space limit leaves. A figure that cannot be read is left
 * out of the sum. Large-page advice is independent of this and obeys one process-wide atomic
 * switch.
 */
#include "audio/MemoryBudget.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

namespace noctivox {

namespace {

std::atomic<bool> gLargePageAdvice{true};

/// The value of `key` ("MemAvailable:") in /proc/meminfo, in bytes.
std::optional<std::uint64_t> memInfoBytes(const char* key) {
    std::ifstream info("/proc/meminfo");
    std::string name;
    std::uint64_t kibibytes = 0;
    std::string unit;
    while (info >> name >> kibibytes) {
        // Reads to the end of the line because some entries carry no unit; `>>` would then swallow
        // the next entry's name.
        std::getline(info, unit);
        if (name == key)
            return kibibytes * 1024;
    }
    return std::nullopt;
}

/// What RLIMIT_AS leaves of the address space, if it is limited.
std::optional<std::uint64_t> addressSpaceLeft() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages))
        return std::nullopt;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    // Usage already at or past the limit gives 0; the unsigned subtraction would otherwise wrap to
    // a huge value.
    return cap > used ? cap - used : 0;
}

}  // namespace

std::optional<std::uint64_t> availableMemoryBytes() {
    std::optional<std::uint64_t> available = memInfoBytes("MemAvailable:");
    if (available) {
        *available += memInfoBytes("SwapFree:").value_or(0);
    }
    if (const std::optional<std::uint64_t> left = addressSpaceLeft()) {
        available = available ? std::min(*available, *left) : *left;
    }
    return available;
}

bool fitsInMemory(std::uint64_t bytes) {
    // Small requests are not worth reading /proc for: every call file and short recording asks.
    constexpr std::uint64_t kAlwaysFits = std::uint64_t{64} << 20;
    if (bytes <= kAlwaysFits)
        return true;
    const std::optional<std::uint64_t> available = availableMemoryBytes();
    return !available || bytes <= *available;
}

void adviseLargePages(void* start, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    if (!gLargePageAdvice.load(std::memory_order_relaxed))
        return;
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    // The second test keeps `begin + bytes` from wrapping around.
    if (bytes < kLargePage || begin > UINTPTR_MAX - bytes)
        return;
    // Only whole large pages inside the range: the advice applies to whole pages.
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
    // A 6 MiB range starting at 3 MiB gives 4 MiB to 8 MiB, two large pages; a 2 MiB range from
    // there gives 4 MiB twice, so nothing is advised.
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

void setLargePageAdvice(bool enabled) {
    gLargePageAdvice.store(enabled, std::memory_order_relaxed);
}

}  // namespace noctivox
