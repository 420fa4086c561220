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

TEST(ClassifierThreadDeathTest, ABatchThreadsFirstXGBoostErrorWithoutMemoryIsSurvivedOnceReadied) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    // The fault: XGBoost's per-thread error text is made at its first use, and glibc ends the
    // process when it cannot note the text's destructor (it did so in analyze under a limit).
    EXPECT_EXIT(testing::onAThreadWithoutMemory([] { return XGBGetLastError() != nullptr ? 0 : 1; }),
                ::testing::KilledBySignal(SIGABRT), "TLS destructor");
    // Readied on the reserve, the thread has the text: its first error needs nothing more.
    EXPECT_EXIT(
        {
            if (!installMemoryReserve(16 << 20))
                std::_Exit(10);
            testing::onAThreadWithoutMemory([] {
                static_cast<void>(prepareClassifierThread());
                return XGBGetLastError() != nullptr ? 0 : 1;
            });
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace noctivox
