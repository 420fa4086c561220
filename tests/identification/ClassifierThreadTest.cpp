#include <gtest/gtest.h>
#include <xgboost/c_api.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "audio/MemoryReserve.h"
#include "identification/ClassifierModel.h"
#include "tests/AddressSpaceExhaustion.h"
#include "tests/SanitizerBuild.h"

namespace noctivox {
namespace {

// Runs `work` on a thread started while memory is there, once the process has none left, and
// ends the process with its result.
template <typename Work>
[[noreturn]] void onAThreadWithoutMemory(Work work) {
    std::atomic<bool> go{false};
    std::atomic<int> result{-1};
    std::thread thread([&] {
        while (!go.load()) std::this_thread::yield();
        result = work();
    });
    testing::exhaustAddressSpace();
    go = true;
    thread.join();
    std::_Exit(result.load());
}

TEST(ClassifierThreadDeathTest, ABatchThreadsFirstXGBoostErrorWithoutMemoryIsSurvivedOnceReadied) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    // The fault: XGBoost's per-thread error text is made at its first use, and glibc ends the
    // process when it cannot note the text's destructor (it did so in analyze under a limit).
    EXPECT_EXIT(onAThreadWithoutMemory([] { return XGBGetLastError() != nullptr ? 0 : 1; }),
                ::testing::KilledBySignal(SIGABRT), "TLS destructor");
    // Readied on the reserve, the thread has the text: its first error needs nothing more.
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 << 20))
                std::_Exit(10);
            onAThreadWithoutMemory([] {
                static_cast<void>(prepareClassifierThread());
                return XGBGetLastError() != nullptr ? 0 : 1;
            });
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace noctivox
