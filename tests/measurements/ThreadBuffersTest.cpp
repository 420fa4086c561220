// The measurements keep buffers per thread; a worker's first call under an address-space limit
// must not end the process in glibc, which cannot note a thread's object without memory.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "CallFixtures.h"
#include "audio/MemoryReserve.h"
#include "measurements/CallMeasurements.h"
#include "tests/AddressSpaceExhaustion.h"
#include "tests/SanitizerBuild.h"

namespace noctivox {
namespace {

// Each makes a buffer kept for the thread before anything else it does needs memory.
struct FirstUse {
    const char* what;
    std::function<void(CallMeasurements&)> use;
};

TEST(ThreadBuffersDeathTest, AThreadWithoutMemoryGetsItsMeasurementBuffersOrABadAlloc) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    // (The flattest section's slopes and the ready-made parameter maps come after allocations
    // of their own, which already spend the reserve; these two come first.)
    const std::vector<FirstUse> uses = {
        {"the contour reader", [](CallMeasurements& call) { static_cast<void>(call.avgSteig()); }},
        {"the sorting buffer of the median slope",
         [](CallMeasurements& call) { static_cast<void>(call.medSteig()); }},
    };
    for (const FirstUse& use : uses) {
        SCOPED_TRACE(use.what);
        EXPECT_EXIT(
            {
                if (!installMemoryReserve(16 << 20))
                    std::_Exit(10);
                CallMeasurements call = testing::contourCall(testing::kneeAndEndBendContour());
                testing::onAThreadWithoutMemory([&] {
                    try {
                        use.use(call);
                    } catch (const std::bad_alloc&) {
                        // Refused for lack of memory: what the caller can survive.
                    }
                    return 0;
                });
            },
            ::testing::ExitedWithCode(0), "");
    }
#endif
}

}  // namespace
}  // namespace noctivox
