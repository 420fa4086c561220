#pragma once

#include <cstddef>
#include <new>

namespace noctivox {

/// Address space held back for the moment an allocation fails where the failure cannot be
/// survived.
///
/// Some libraries allocate inside functions that may not throw (XGBoost reads a system file
/// through a stream in a noexcept function whenever a model is made), and the C libraries do
/// not all check what malloc gives them; under an address-space limit such a failure ended the
/// process. With the reserve installed, the first failed `operator new` gives the reserve back
/// to the system and is tried again, and the code around those libraries asks for the reserve
/// (and a little room besides) before calling them: a file whose reading or classifying meets
/// a spent reserve that cannot be taken again is refused for lack of memory instead.

/// Takes a reserve of `bytes` of address space (no memory is touched) and makes it the
/// process's new-handler. Call once, early, before other threads start; a second call does
/// nothing. False when the reserve could not be taken (the process then runs without one).
bool installMemoryReserve(std::size_t bytes = std::size_t{32} << 20);

/// Under an address-space limit (RLIMIT_AS), lets the allocator make no more heaps than one
/// per gigabyte of the limit: glibc gives every thread that allocates a heap of its own, each
/// taking 64 MB of address space however little it holds, so that the threads that load the
/// models side by side took most of a limit of some hundred megabytes and left no room for the
/// models themselves. Without a limit (or with another allocator) it does nothing. Call once,
/// early, before other threads start. True when it set a count.
bool fitAllocatorToAddressSpaceLimit();

/// Throws std::bad_alloc when the installed reserve has been spent and cannot be taken again,
/// or when `room` more bytes of address space cannot be had right now: the caller is about to
/// call a library that does not survive a failed allocation. Without an installed reserve only
/// the room is checked. Thread-safe.
void requireMemoryReserve(std::size_t room = std::size_t{4} << 20);

/// Whether the installed reserve is held at the moment (false without one). Thread-safe.
bool memoryReserveHeld();

/// Runs `step` with the reserve given back to the system and takes it again afterwards, for a
/// small step whose allocations must not fail (glibc ends the process when it cannot note a
/// thread-local object's destructor, libgomp when it cannot make a thread's settings). Other
/// threads' failed allocations wait for it. False, without running `step`, when the reserve is
/// spent and cannot be taken again; false after it when the reserve could not be taken again
/// (requireMemoryReserve then refuses what comes next). Without an installed reserve `step`
/// simply runs. Thread-safe.
bool runOnMemoryReserve(void (*step)());

/// `Get()`, a function giving a thread_local object of its own, with the object made on the
/// memory reserve the first time in each thread: glibc ends the process when it cannot note the
/// destructor of a thread's object. Throws std::bad_alloc when the reserve is spent for good.
template <auto& Get>
decltype(auto) threadLocalOnReserve() {
    // Trivial: noting it needs nothing.
    thread_local bool made = false;
    if (!made) {
        runOnMemoryReserve([] {
            static_cast<void>(Get());
            made = true;
        });
        if (!made)
            throw std::bad_alloc();
    }
    return Get();
}

}  // namespace noctivox
