#include "audio/MemoryReserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "settings/MemorySettingsStore.h"
#include "tests/AddressSpaceExhaustion.h"
#include "tests/SanitizerBuild.h"

namespace noctivox {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// An allocation where a library allows no failure: one that fails ends the process.
std::vector<char> blockInNoexceptCode(std::size_t bytes) noexcept {
    return std::vector<char>(bytes, 'x');
}

bool reserveRefused(std::size_t room) {
    try {
        requireMemoryReserve(room);
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

#ifdef NOCTIVOX_ADDRESS_SANITIZER
#define SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

TEST(MemoryReserveDeathTest, WithoutTheReserveAFailedAllocationInNoexceptCodeEndsTheProcess) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    // What the reserve is for: XGBoost made models this way and ended the batch.
    EXPECT_EXIT(
        {
            testing::exhaustAddressSpace();
            static_cast<void>(blockInNoexceptCode(8 * kMiB));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(MemoryReserveDeathTest, TheReserveMeetsTheFailedAllocationAndTheNextRequestIsRefused) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 * kMiB) || !memoryReserveHeld())
                std::_Exit(10);
            testing::exhaustAddressSpace();
            std::vector<char> block = blockInNoexceptCode(8 * kMiB);
            // The reserve is spent and half of it still in use: whoever asks next is refused.
            if (block.size() != 8 * kMiB || memoryReserveHeld() || !reserveRefused(0))
                std::_Exit(11);
            // Once the block is given back the reserve is taken again, and a request for more
            // room than there is is still refused.
            block = std::vector<char>();
            if (reserveRefused(0) || !memoryReserveHeld() || !reserveRefused(kMiB))
                std::_Exit(12);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryReserveDeathTest, AStepRunOnTheReserveGetsItsMemoryAndTheReserveIsTakenAgain) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 * kMiB))
                std::_Exit(10);
            testing::exhaustAddressSpace();
            static void* kept = nullptr;
            // A step that gives its memory back leaves the reserve as it was.
            if (!runOnMemoryReserve([] { std::free(std::malloc(8 * kMiB)); }) ||
                !memoryReserveHeld())
                std::_Exit(11);
            // One that keeps it gets it, and the reserve cannot be taken again afterwards.
            if (runOnMemoryReserve([] { kept = std::malloc(8 * kMiB); }) || kept == nullptr ||
                memoryReserveHeld() || !reserveRefused(0))
                std::_Exit(12);
            // With the reserve spent for good, a further step is not run: it would fail too.
            static bool ran = false;
            if (runOnMemoryReserve([] { ran = true; }) || ran)
                std::_Exit(13);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<float>& bufferOfThread() {
    thread_local std::vector<float> buffer;
    return buffer;
}

// Twelve threads that each allocate a little at the same time, under a limit of what is mapped
// plus 448 MB: ends the process with 0 when they all started and 256 MB of address space are
// still to be had then, with 1 otherwise.
[[noreturn]] void roomLeftBesideAllocatingThreads(bool fitAllocator) {
    const rlimit limit{testing::addressSpaceInUse() + 448 * kMiB, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(90);
    if (fitAllocator && !fitAllocatorToAddressSpaceLimit())
        std::_Exit(91);
    std::atomic<int> allocated{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.reserve(12);
    bool room = true;
    for (int i = 0; i < 12 && room; ++i) {
        try {
            threads.emplace_back([&] {
                // Volatile: a block that is never used would be optimised away with its malloc.
                void* volatile block = std::malloc(64);
                ++allocated;
                while (!done.load()) std::this_thread::yield();
                std::free(block);
            });
        } catch (const std::system_error&) {
            room = false;  // the heaps left no room for another thread's stack
        }
        // One thread at a time: each takes its heap before the next stack is mapped.
        while (allocated.load() < static_cast<int>(threads.size())) std::this_thread::yield();
    }
    if (room) {
        try {
            requireMemoryReserve(256 * kMiB);
        } catch (const std::bad_alloc&) {
            room = false;
        }
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    std::_Exit(room ? 0 : 1);
}

TEST(MemoryReserveDeathTest, UnderALimitThreadsThatAllocateLeaveRoomOnceTheAllocatorIsFitted) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    // The fault: every thread's first allocation gave it a heap of 64 MB of address space, and
    // the threads that load the models side by side left no room under the limit.
    EXPECT_EXIT(roomLeftBesideAllocatingThreads(false), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(roomLeftBesideAllocatingThreads(true), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryReserveDeathTest, AThreadsObjectMadeOnTheReserveSurvivesAThreadWithoutMemory) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    // The fault: a worker's first use of its buffer under an address-space limit ended analyze
    // in glibc ("failed to register TLS destructor").
    EXPECT_EXIT(testing::onAThreadWithoutMemory([] { return bufferOfThread().empty() ? 0 : 1; }),
                ::testing::KilledBySignal(SIGABRT), "TLS destructor");
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 * kMiB))
                std::_Exit(10);
            testing::onAThreadWithoutMemory([] {
                std::vector<float>& buffer = threadLocalOnReserve<bufferOfThread>();
                return &buffer == &bufferOfThread() && buffer.empty() ? 0 : 1;
            });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryReserveDeathTest, ARecordingLetGoOnAThreadWithoutMemoryEndsNothing) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    // A recording large enough for its buffer to be kept for the thread (4 MB of floats), let go
    // on another thread once the reserve is spent for good: keeping the buffer would need
    // memory there, and the destructor threw into std::terminate.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("noctivox-reserve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path recording = folder / "large.raw";
    {
        std::ofstream out(recording, std::ios::binary);
        const std::vector<char> silence(std::size_t{2} << 20 << 1, 0);  // 2 Mi samples
        out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    }
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 * kMiB))
                std::_Exit(10);
            const MemorySettingsStore settings;
            auto container = std::make_unique<BatSoundContainer>(recording, settings);
            testing::onAThreadWithoutMemory([&container] {
                // The reserve goes to this block and cannot be had again.
                const std::vector<char> block = blockInNoexceptCode(8 * kMiB);
                if (memoryReserveHeld())
                    return 11;
                container.reset();
                return 0;
            });
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace noctivox
