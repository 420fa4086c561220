#pragma once

// Leaves a (child) process without address space, the state an address-space limit brings a
// process to, so that the next allocation fails for certain. Only for death-test children:
// the process cannot go on normally afterwards.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace noctivox::testing {

/// Bytes of address space the process has mapped.
inline std::uint64_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

/// Limits the address space to what is mapped plus a little, maps what is left, and takes
/// every small block malloc still has: from then on an allocation of any size fails.
inline void exhaustAddressSpace() {
    const rlimit limit{addressSpaceInUse() + (std::uint64_t{64} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(90);
    for (std::size_t size = std::size_t{1} << 20; size >= 4096; size /= 2) {
        while (::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0) != MAP_FAILED) {
        }
    }
    // Kept, never freed: the point is that they are taken.
    while (std::malloc(16) != nullptr) {
    }
}

/// Runs `work` on a thread started while memory is there, once the process has none left, and
/// ends the process with its result.
template <typename Work>
[[noreturn]] void onAThreadWithoutMemory(Work work) {
    std::atomic<bool> go{false};
    std::atomic<int> result{-1};
    std::thread thread([&] {
        while (!go.load()) std::this_thread::yield();
        result = work();
    });
    exhaustAddressSpace();
    go = true;
    thread.join();
    std::_Exit(result.load());
}

}  // namespace noctivox::testing
