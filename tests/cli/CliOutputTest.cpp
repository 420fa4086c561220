/*
 * Pins the exact text the command line tool works with: how numbers are printed, how JSON is
 * built, what becomes of bytes that are not UTF-8, and how arguments are split into options and
 * positionals. The tests call the library functions directly and run no command, so they share no
 * state and can run in any order. Expected values are literal strings, so a change in the output
 * format shows up here first.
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
    // Widening 0.1f gives a double that is not the one nearest 0.1, so more digits are needed to
    // read the same value back.
    EXPECT_EQ(formatDouble(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(formatFloat(3.0f), "3");
    EXPECT_EQ(formatFloat(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(formatFloat(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(formatDouble(-std::numeric_limits<double>::infinity()), "-inf");
}

// JSON has no literal for NaN or infinity, so such a value becomes a string, while null() writes
// the bare word.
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

// Text from files in other encodings: JSON stays UTF-8, a name in the tables still names its
// file (every name maps to one escaped text, and back).
TEST(CliOutput, TextThatIsNotUtf8) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::string_view valid;
        std::string_view name;
    };
    // A replacement character stands for each bad byte, not for each bad sequence: the cut
    // sequence E2 82 gives two of them. In names a backslash is doubled, which keeps a real "\xE9"
    // in the text apart from an escaped byte.
    const Case cases[] = {
        {"ASCII", "a-b.raw", "a-b.raw", "a-b.raw"},
        {"UTF-8 of two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\xA6\x87",
         "\xC3\xA4\xE2\x82\xAC\xF0\x9F\xA6\x87", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\xA6\x87"},
        {"Latin-1", "caf\xE9.wav", "caf\xEF\xBF\xBD.wav", "caf\\xE9.wav"},
        {"a backslash, and one before what looks like an escape", "a\\b\\xE9",
         "a\\b\\xE9", "a\\\\b\\\\xE9"},
        {"a cut sequence", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\xE2\\x82"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\xC0\\xAF"},
        {"a UTF-16 surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\\xED\\xA0\\x80"},
        {"beyond Unicode", "\xF4\x90\x80\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\xF4\\x90\\x80\\x80"},
        {"a lone continuation byte and 0xFF", "\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD",
         "\\x80\\xFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validUtf8(c.text), c.valid) << c.what;
        EXPECT_EQ(escapedName(c.text), c.name) << c.what;
        // Quoting has to repair the text itself, so raw and repaired input give the same JSON.
        EXPECT_EQ(jsonQuoted(c.text), jsonQuoted(c.valid)) << c.what;
        // identify's table keeps a recording's name byte for byte.
        EXPECT_EQ(tsvField(c.text), c.text) << c.what;
    }
    // Tab, line feed and carriage return would split a field or a row, so each becomes one space.
    EXPECT_EQ(tsvField("a\tb\nc\rd\xE9"), "a b c d\xE9");
    // The Latin-1 name and the text of its escape are two names, and stay apart.
    EXPECT_NE(escapedName("caf\xE9"), escapedName("caf\\xE9"));
}

TEST(CliArguments, SplitsOptionsAndPositionals) {
    const OptionSpec specs[] = {{"--start", true}, {"--quiet", false}};
    std::string error;
    // A value may follow as the next word or after "=". When an option is repeated, value() gives
    // the last one and values() keeps all in order.
    auto parsed = parseArguments({"file.raw", "--start", "5", "--quiet", "--start=7", "x"},
                                 specs, error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->positional, (std::vector<std::string>{"file.raw", "x"}));
    EXPECT_EQ(parsed->value("--start"), "7");
    EXPECT_EQ(parsed->values("--start"), (std::vector<std::string>{"5", "7"}));
    EXPECT_TRUE(parsed->has("--quiet"));
    EXPECT_FALSE(parseArguments({"--nope"}, specs, error));
    EXPECT_EQ(error, "unknown option --nope");
    // An option that takes a value is refused when it is the last word.
    EXPECT_FALSE(parseArguments({"--start"}, specs, error));
}

}  // namespace
}  // namespace noctivox::cli
