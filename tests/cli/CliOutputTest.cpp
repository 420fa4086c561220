/*
 * Pins down the text the command line layer produces and accepts: numbers, JSON built by chained
 * calls, and arguments split into options and positionals. The three tests share no state and
 * compare exact strings, so a one-character change in a format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"

namespace noctivox::cli {
namespace {

TEST(CliOutput, NumbersAreShortestRoundTripOrNamedNonFinite) {
    EXPECT_EQ(formatFloat(0.1f), "0.1");
    EXPECT_EQ(formatDouble(0.1), "0.1");
    EXPECT_EQ(formatFloat(static_cast<float>(0.1)), "0.1");
    // Widening 0.1f keeps the float's rounding error, and as a double that value needs 17 digits
    // to read back unchanged, though as a float it prints as 0.1.
    EXPECT_EQ(formatDouble(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(formatFloat(3.0f), "3");
    EXPECT_EQ(formatFloat(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(formatFloat(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(formatDouble(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWriter, QuotesNonFiniteNumbersAndEscapesText) {
    JsonWriter json(false);
    json.beginObject()
        .key("a")
        .value(1.5f)
        .key("b")
        .value(std::numeric_limits<float>::quiet_NaN())
        .key("c")
        .beginArray()
        .value(std::int64_t{3})
        .null()
        .value("x\"y\n")
        .endArray()
        .key("d")
        .beginObject()
        .endObject()
        .endObject();
    EXPECT_EQ(json.str(), R"({"a":1.5,"b":"nan","c":[3,null,"x\"y\n"],"d":{}})");
}

TEST(CliArguments, SplitsOptionsAndPositionals) {
    const OptionSpec specs[] = {{"--start", true}, {"--quiet", false}};
    std::string error;
    auto parsed = parseArguments({"file.raw", "--start", "5", "--quiet", "--start=7", "x"},
                                 specs, error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->positional, (std::vector<std::string>{"file.raw", "x"}));
    // The option was given twice, as "--start 5" and "--start=7": value() yields the later one,
    // values() keeps both in order.
    EXPECT_EQ(parsed->value("--start"), "7");
    EXPECT_EQ(parsed->values("--start"), (std::vector<std::string>{"5", "7"}));
    EXPECT_TRUE(parsed->has("--quiet"));
    EXPECT_FALSE(parseArguments({"--nope"}, specs, error));
    EXPECT_EQ(error, "unknown option --nope");
    EXPECT_FALSE(parseArguments({"--start"}, specs, error));
}

}  // namespace
}  // namespace noctivox::cli
