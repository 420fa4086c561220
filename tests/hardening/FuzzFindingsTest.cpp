// What the fuzz targets found, kept as small hand-made inputs of the same shape so that the
// faults stay fixed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HardeningSupport.h"
#include "catalogue/CallFile.h"

namespace noctivox::hardening {
namespace {

// call_file: a key with a NUL byte inside ("Freq5" NUL "x") made libplist abort when the keys
// of a large call dictionary were read as texts. The key reads as "Freq5", as libplist's own
// search reads it, whether or not the dictionary is large enough to be indexed.
TEST(FuzzFindings, ACallKeyWithANulByteInsideReadsUpToTheNul) {
    for (const std::uint32_t points : {5u, 40u}) {
        SCOPED_TRACE(std::to_string(points) + " contour points");
        BinaryPlist plist;
        std::vector<std::pair<BinaryPlist::Ref, BinaryPlist::Ref>> entries = {
            {plist.string("Call"), plist.integer(3)}};
        for (std::uint32_t k = 1; k <= points; ++k) {
            const std::string number = std::to_string(k);
            entries.emplace_back(plist.string("Time" + number), plist.real(0.1 * k));
            entries.emplace_back(
                plist.string(k == 5 ? std::string("Freq5\0x", 7) : "Freq" + number),
                plist.real(80.0 - k));
        }
        const std::string file = plist.finish(plist.array({plist.dictionary(entries)}));

        const std::optional<std::vector<CallMeasurements>> calls = parseCallFile(file, "x.fdCalls");
        ASSERT_TRUE(calls);
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_EQ(calls->front().callNumber, 3);
        EXPECT_EQ(calls->front().callData.size(), 2 * points);
        EXPECT_EQ(calls->front().callData.at("Freq5"), 75.0f);
    }
}

}  // namespace
}  // namespace noctivox::hardening
