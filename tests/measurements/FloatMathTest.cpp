#include "measurements/FloatMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace noctivox {
namespace {

TEST(FloatMathTest, ArctangentIsCorrectlyRoundedNearMidpoints) {
    // The floats whose double-precision arctangent lies closest to the half-way point between
    // two floats, with the correctly rounded results from a 80-digit decimal evaluation. For
    // 0x1.1ad646p-4 the double result is that half-way point itself, and rounding it (ties to
    // even) gives 0x1.1a6384p-4, one unit too low.
    struct Case {
        float x;
        float atan;
    };
    const Case cases[] = {
        {0x1.1ad646p-4f, 0x1.1a6386p-4f},   {0x1.4f7476p-11f, 0x1.4f7474p-11f},
        {0x1.588696p-10f, 0x1.588688p-10f}, {0x1.f83792p-9f, 0x1.f836fp-9f},
        {0x1.6afe3ap+1f, 0x1.3b5652p+0f},   {0x1.ac6ff4p-10f, 0x1.ac6fdcp-10f},
        {0x1.e00a2ep+25f, 0x1.921fb4p+0f},  {0x1.e00a3p+25f, 0x1.921fb6p+0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(correctlyRoundedAtan(c.x), c.atan) << std::hexfloat << c.x;
        EXPECT_EQ(correctlyRoundedAtan(-c.x), -c.atan) << std::hexfloat << -c.x;
    }
}

TEST(FloatMathTest, ArctangentOfSpecialValues) {
    EXPECT_EQ(correctlyRoundedAtan(0.0f), 0.0f);
    EXPECT_TRUE(std::signbit(correctlyRoundedAtan(-0.0f)));
    EXPECT_EQ(correctlyRoundedAtan(1.0f), 0x1.921fb6p-1f);
    EXPECT_EQ(correctlyRoundedAtan(std::numeric_limits<float>::infinity()), 0x1.921fb6p+0f);
    EXPECT_TRUE(std::isnan(correctlyRoundedAtan(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace noctivox
