/*
 * Holds back a block of address space and gives it up when operator new fails, so that the retry
 * finds room. One mutex guards the block as it passes between held and spent: the new-handler and
 * runOnMemoryReserve release it, and runOnMemoryReserve and requireMemoryReserve take it again.
 * Until installMemoryReserve has succeeded there is no block to give up or restore.
 */
#include "audio/MemoryReserve.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>

#include <mutex>
#include <new>

namespace noctivox {

namespace {

struct Reserve {
    // Recursive: a step run on the reserve may itself fail an allocation and call the handler.
    std::recursive_mutex mutex;
    // Null both when the reserve is spent and when none was ever taken; `installed` tells the two
    // apart.
    void* block = nullptr;
    std::size_t bytes = 0;
    bool installed = false;
};

Reserve& reserve() {
    static Reserve instance;
    return instance;
}

// Address space only: an inaccessible mapping counts against the limit without using memory.
void* mapAddressSpace(std::size_t bytes) {
    void* block =
        ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

// operator new calls this when an allocation fails and tries again when it returns.
void spendReserve() {
    Reserve& held = reserve();
    {
        std::lock_guard lock(held.mutex);
        if (held.block != nullptr) {
            ::munmap(held.block, held.bytes);
            held.block = nullptr;
            return;
        }
    }
    // Throwing ends the retry loop of operator new; returning with nothing released would let it
    // repeat without end.
    throw std::bad_alloc();
}

}  // namespace

bool installMemoryReserve(std::size_t bytes) {
    Reserve& held = reserve();
    std::lock_guard lock(held.mutex);
    // Set only after a successful mapping, so a failed attempt can be repeated.
    if (held.installed)
        return held.block != nullptr;
    held.block = mapAddressSpace(bytes);
    if (held.block == nullptr)
        return false;
    held.bytes = bytes;
    held.installed = true;
    std::set_new_handler(&spendReserve);
    return true;
}

bool fitAllocatorToAddressSpaceLimit() {
#if defined(__GLIBC__)
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    constexpr rlim_t kAddressSpacePerHeap = rlim_t{1} << 30;
    // A limit of 3.5 GiB gives 3 heaps, 512 MiB gives 0 and is raised to 1, and 100 GiB is capped
    // at 64.
    const rlim_t heaps = std::clamp<rlim_t>(limit.rlim_cur / kAddressSpacePerHeap, 1, 64);
    return ::mallopt(M_ARENA_MAX, static_cast<int>(heaps)) == 1;
#else
    return false;
#endif
}

void requireMemoryReserve(std::size_t room) {
    Reserve& held = reserve();
    std::lock_guard lock(held.mutex);
    if (held.installed && held.block == nullptr) {
        held.block = mapAddressSpace(held.bytes);
        if (held.block == nullptr)
            throw std::bad_alloc();
    }
    if (room > 0) {
        // Mapped and released at once: this shows that the room exists now but does not keep it
        // from other threads.
        void* probe = mapAddressSpace(room);
        if (probe == nullptr)
            throw std::bad_alloc();
        ::munmap(probe, room);
    }
}

bool memoryReserveHeld() {
    Reserve& held = reserve();
    std::lock_guard lock(held.mutex);
    return held.block != nullptr;
}

bool runOnMemoryReserve(void (*step)()) {
    Reserve& held = reserve();
    std::lock_guard lock(held.mutex);
    if (held.installed && held.block == nullptr) {
        // Spent earlier: without it the step could fail as well.
        held.block = mapAddressSpace(held.bytes);
        if (held.block == nullptr)
            return false;
    }
    if (held.block != nullptr) {
        ::munmap(held.block, held.bytes);
        held.block = nullptr;
    }
    // A failed operator new in the step finds no block left and gets std::bad_alloc. An exception
    // leaving the step skips the remapping, so the reserve then stays spent until a later call
    // takes it again.
    step();
    if (!held.installed)
        return true;
    held.block = mapAddressSpace(held.bytes);
    return held.block != nullptr;
}

}  // namespace noctivox
