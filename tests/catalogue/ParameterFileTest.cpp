/*
 * Checks parameter files, which are tables of tab-separated columns, from the single field up to
 * the file on disk: parameterFieldValue converts one field, parseParameterText splits decoded text
 * into header and rows, decodeText finds the encoding of raw bytes, and readParameterFile does it
 * all for a path. The way back goes through parameterFileColumns, which settles the column order,
 * and formatParameterFile. Minus infinity marks a missing value throughout. Parsing problems come
 * back in the error string, while problems with a file on disk also appear as diagnostic lines, so
 * a DiagnosticCapture must be made before the read it watches.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "CatalogueTestSupport.h"
#include "catalogue/ParameterFile.h"
#include "catalogue/TextDecoding.h"
#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

using test::DiagnosticCapture;
using test::TemporaryFolder;

// What a field becomes when it is empty or not wholly a number.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ParameterFile, ConvertsWholeFieldsInCSyntaxAndEverythingElseToMinusInfinity) {
    struct Case {
        const char* field;
        float expected;
    };
    // The hexadecimal forms carry a power of two: 0x1p3 is 1 times 8, and -0X1.8P1 is -1.5 times
    // 2. 1e39 lies beyond the largest float and becomes infinity, not a missing value. A blank on
    // either side spoils a field, and so does a decimal comma, which only parseParameterText
    // accepts.
    const Case cases[] = {
        {"12.5", 12.5f},
        {"-3", -3.0f},
        {"+2", 2.0f},
        {"1e3", 1000.0f},
        {"2.5E-1", 0.25f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"0.1", 0.1f},
        {"0x1p3", 8.0f},
        {"-0X1.8P1", -3.0f},
        {"0x10", 16.0f},
        {"inf", kInf},
        {"-Infinity", kMinusInf},
        {"1e39", kInf},
        {"", kMinusInf},
        {" 1", kMinusInf},
        {"\t1", kMinusInf},
        {"1 ", kMinusInf},
        {"1x", kMinusInf},
        {"abc", kMinusInf},
        {"1,5", kMinusInf},
        {"-", kMinusInf},
        {"e5", kMinusInf},
        {"\xC2\xA0"
         "1",
         kMinusInf},
        // Just above the midpoint of 1 and the next float: read straight to the nearest float,
        // not through a double (which lands on the midpoint and rounds down to 1).
        {"1.00000005960464477539062500001", 1.00000011920928955078125f},
    };
    for (const Case& c : cases) {
        // The comparison is exact: the nearest float is required, and infinities of the same sign
        // are equal.
        EXPECT_EQ(parameterFieldValue(c.field), c.expected) << '"' << c.field << '"';
    }
    // NaN is unequal to itself, so these two cannot stand in the table above.
    EXPECT_TRUE(std::isnan(parameterFieldValue("nan")));
    EXPECT_TRUE(std::isnan(parameterFieldValue("NAN(123)")));
    // The length of 3 is given because a plain literal would end at the NUL and read as a valid
    // "1". Characters after the NUL count as part of the field.
    EXPECT_EQ(parameterFieldValue(std::string_view("1\0"
                                                   "2",
                                                   3)),
              kMinusInf);
}

TEST(ParameterFile, UsesTheCLocaleWhateverTheUserChose) {
    // Declared outside the block so that the result outlives the comma locale and is compared
    // after the old locale is back.
    std::optional<ParameterFileContents> contents;
    {
        const test::CommaLocale comma;
        if (!comma.active())
            GTEST_SKIP() << "no locale with a decimal comma is available";
        // Under a comma locale a conversion that follows the locale would stop at the point and
        // turn these two results around.
        EXPECT_EQ(parameterFieldValue("12.5"), 12.5f);
        EXPECT_EQ(parameterFieldValue("12,5"), kMinusInf);
        std::string error;
        // Here the comma is accepted because the text parser allows it, not because of the locale:
        // 3,25 gives 3.25 and 1.5e1 gives 15 in the same row.
        contents = parseParameterText("Dur\tSfreq\n3,25\t1.5e1\n", &error);
    }
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->rows.front(), (ParameterRow{{"Dur", 3.25f}, {"Sfreq", 15.0f}}));
}

TEST(ParameterFile, ParsesRowsByTheFormatsRules) {
    std::string error;
    // Decimal commas, an empty field, a short row, a long row, an empty third header column,
    // CR LF line ends (which leave empty lines between rows).
    const auto contents = parseParameterText(
        "Dur\tSfreq\t\tStart\r\n"
        "12,5\t\t1\t2\r\n"
        "3\r\n"
        "\r\n"
        "4\t5\t6\t7\t8\t9\r\n",
        &error);
    ASSERT_TRUE(contents.has_value()) << error;
    // A column without a name is called by its index counted from zero, so the third one becomes
    // "2".
    EXPECT_EQ(contents->header, (std::vector<std::string>{"Dur", "Sfreq", "2", "Start"}));
    // Five lines follow the header's line end at most, yet only three hold fields: the blank ones
    // give no rows.
    ASSERT_EQ(contents->rows.size(), 3u);
    // The empty Sfreq field stays in the row as minus infinity.
    EXPECT_EQ(contents->rows[0],
              (ParameterRow{{"Dur", 12.5f}, {"Sfreq", kMinusInf}, {"2", 1.0f}, {"Start", 2.0f}}));
    // Columns a short row does not reach are absent from it, unlike an empty field, which is
    // present with the missing value.
    EXPECT_EQ(contents->rows[1], (ParameterRow{{"Dur", 3.0f}}));
    // The fields 8 and 9 lie beyond the four header columns and are dropped.
    EXPECT_EQ(contents->rows[2],
              (ParameterRow{{"Dur", 4.0f}, {"Sfreq", 5.0f}, {"2", 6.0f}, {"Start", 7.0f}}));
}

TEST(ParameterFile, SplitsLinesAtEveryNewlineCharacter) {
    // The last three are the UTF-8 forms of U+0085, U+2028 and U+2029, so a separator can be two
    // or three bytes long.
    const char* separators[] = {"\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (const char* separator : separators) {
        const std::string text = std::string("A\tB") + separator + "1\t2" + separator + "3\t4";
        std::string error;
        const auto contents = parseParameterText(text, &error);
        ASSERT_TRUE(contents.has_value()) << error;
        ASSERT_EQ(contents->rows.size(), 2u) << text;
        // The last line has no separator after it and must still become a row.
        EXPECT_EQ(contents->rows[1], (ParameterRow{{"A", 3.0f}, {"B", 4.0f}}));
    }
}

TEST(ParameterFile, HeaderOnlyGivesNoRowsAndABadHeaderMakesTheFileInvalid) {
    std::string error;
    // The blank second line is no row, and a table without rows is still a valid file.
    const auto headerOnly = parseParameterText("Dur\tSfreq\n\n", &error);
    ASSERT_TRUE(headerOnly.has_value());
    EXPECT_TRUE(headerOnly->rows.empty());

    const char* invalid[] = {
        "",                            // no header at all
        "\nDur\tSfreq\n1\t2\n",        // empty first line
        "\r\nDur\n1\n",                // empty first line before a line feed
        "Dur\tSfreq\tDur\n1\t2\t3\n",  // repeated name
        "A\t\tB\t1\n1\t2\t3\t4\n",     // the empty column is named "1", as is the fourth
    };
    for (const char* text : invalid) {
        // Emptied each time, so that a message left by the text before cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(parseParameterText(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(TextDecoding, FollowsByteOrderMarkThenUtf8ThenWindows1252) {
    using namespace std::string_view_literals;
    // Without a value in utf8 the bytes must be refused; the encoding is then not compared.
    struct Case {
        std::string_view bytes;
        std::optional<std::string_view> utf8;
        TextEncoding encoding;
    };
    // The sv suffix keeps the NUL bytes inside the literals. FF FE 00 00 begins like the UTF-16
    // mark, so the longer UTF-32 mark has to win. The units D83D DE07 join to U+1F607, the same
    // character the UTF-32 case spells directly. Among the refused ones are half a unit, a low
    // surrogate alone, a high surrogate followed by a letter, and 0x110000, one past the last code
    // point.
    const Case cases[] = {
        {"Dur\t\xC3\xA9"sv, "Dur\t\xC3\xA9"sv, TextEncoding::Utf8},
        {"\xEF\xBB\xBF"
         "A"sv,
         "A"sv, TextEncoding::Utf8},
        {"\xFF\xFE"
         "A\0\xE9\0\x3D\xD8\x07\xDE"sv,
         "A\xC3\xA9\xF0\x9F\x98\x87"sv, TextEncoding::Utf16LE},
        {"\xFE\xFF\0A\0\xE9"sv, "A\xC3\xA9"sv, TextEncoding::Utf16BE},
        {"\xFF\xFE\0\0"
         "A\0\0\0\x07\xF6\x01\0"sv,
         "A\xF0\x9F\x98\x87"sv, TextEncoding::Utf32LE},
        {"\0\0\xFE\xFF\0\0\0A"sv, "A"sv, TextEncoding::Utf32BE},
        // Not UTF-8: read as Windows-1252, undefined bytes kept as C1 controls.
        {"Fl\xE4"
         "che\x80\x81"sv,
         "Fl\xC3\xA4"
         "che\xE2\x82\xAC\xC2\x81"sv,
         TextEncoding::Windows1252},
        {"\xC0\xAF"sv, "\xC3\x80\xC2\xAF"sv, TextEncoding::Windows1252},  // overlong
        {"\xED\xA0\x80"sv, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"sv,
         TextEncoding::Windows1252},  // surrogate
        {"\xF4\x90\x80\x80"sv, "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"sv,
         TextEncoding::Windows1252},                                          // beyond U+10FFFF
        {"\xE2\x82"sv, "\xC3\xA2\xE2\x80\x9A"sv, TextEncoding::Windows1252},  // truncated
        // The mark promises what the bytes break.
        {"\xEF\xBB\xBF\xE9"sv, std::nullopt, TextEncoding::Utf8},
        {"\xFF\xFE"
         "A"sv,
         std::nullopt, TextEncoding::Utf16LE},
        {"\xFF\xFE\x00\xDC"sv, std::nullopt, TextEncoding::Utf16LE},
        {"\xFE\xFF\xD8\x00\x00\x41"sv, std::nullopt, TextEncoding::Utf16BE},
        {"\0\0\xFE\xFF\0\x11\0\0"sv, std::nullopt, TextEncoding::Utf32BE},
    };
    for (const Case& c : cases) {
        const std::optional<DecodedText> decoded = decodeText(c.bytes);
        // Stops the test on a mismatch, since the lines below read both values.
        ASSERT_EQ(decoded.has_value(), c.utf8.has_value()) << ::testing::PrintToString(c.bytes);
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->utf8, *c.utf8) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded->encoding, c.encoding) << ::testing::PrintToString(c.bytes);
    }
}

TEST(ParameterFile, ReadsFilesInAnyEncodingAndReportsFilesItCannotUse) {
    TemporaryFolder folder;
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(readParameterFile(folder.path() / "missing.noctivox2").has_value());
    // A file that does not exist is an ordinary case: no value and no message.
    EXPECT_TRUE(diagnostics.lines.empty());

    using namespace std::string_view_literals;
    // Spells "Dur", a line feed, "1,5" and CR LF in UTF-16, low byte first.
    const auto utf16 = readParameterFile(folder.write("u.noctivox2",
                                                      "\xFF\xFE"
                                                      "D\0u\0r\0\n\0"
                                                      "1\0,\0"
                                                      "5\0\r\0\n\0"sv));
    ASSERT_TRUE(utf16.has_value());
    EXPECT_EQ(utf16->rows, (std::vector<ParameterRow>{{{"Dur", 1.5f}}}));
    // F6 DF is not valid UTF-8 and there is no mark, so the bytes are read as Windows-1252 and the
    // header comes out in UTF-8.
    const auto latin = readParameterFile(folder.write("l.noctivox2",
                                                      "Gr\xF6\xDF"
                                                      "e\n2\n"sv));
    ASSERT_TRUE(latin.has_value());
    EXPECT_EQ(latin->header, (std::vector<std::string>{"Gr\xC3\xB6\xC3\x9F"
                                                       "e"}));
    EXPECT_TRUE(diagnostics.lines.empty());

    // In turn: no bytes, an empty header line, a repeated column, half a UTF-16 unit after a mark,
    // and a folder where a file is expected.
    const std::filesystem::path unusable[] = {
        folder.write("empty.noctivox2", ""),
        folder.write("noHeader.noctivox2", "\nDur\n1\n"),
        folder.write("twice.noctivox2", "Dur\tDur\n1\t2\n"),
        folder.write("broken.noctivox2", "\xFE\xFF\0"sv),
        folder.folder("folder.noctivox2"),
    };
    for (const auto& location : unusable) {
        // Cleared so that the count of one belongs to this location alone.
        diagnostics.lines.clear();
        EXPECT_FALSE(readParameterFile(location).has_value()) << location;
        ASSERT_EQ(diagnostics.lines.size(), 1u) << location;
        EXPECT_NE(diagnostics.lines[0].find(location.string()), std::string::npos);
    }
}

// Fields such as "abc", " 5" or "1e" became missing values without a word.
TEST(ParameterFile, CountsFieldsThatAreNoNumbersAndReportsThemOncePerFile) {
    std::string error;
    const auto contents =
        parseParameterText("Dur\tSfreq\tEfreq\n1\t\t3\nabc\t 5\t1e\n4\tx\t\n", &error);
    ASSERT_TRUE(contents) << error;
    // Empty fields are the format's way of leaving a value out, not a mistake.
    EXPECT_EQ(contents->unparsableFields, 4u);
    // Rows are numbered from 1 without the header, so the row that starts with "abc" is row 2.
    EXPECT_EQ(contents->firstUnparsable, "row 2, column \"Dur\": \"abc\"");
    const float kMissing = -std::numeric_limits<float>::infinity();
    // A field that is no number stays in its row as the missing value; the row is neither
    // shortened nor dropped.
    EXPECT_EQ(contents->rows[1],
              (ParameterRow{{"Dur", kMissing}, {"Sfreq", kMissing}, {"Efreq", kMissing}}));

    // Neither a blank line nor a decimal comma counts as a mistake.
    const auto clean = parseParameterText("Dur\n1\n\n2,5\n", &error);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->unparsableFields, 0u);
    EXPECT_EQ(clean->firstUnparsable, "");

    TemporaryFolder folder;
    DiagnosticCapture diagnostics;
    // Longer than a message will quote: only the first 40 characters appear, followed by three
    // dots.
    const std::string longField(100, 'x');
    const auto read =
        readParameterFile(folder.write("p.noctivox2", "Dur\tSfreq\n" + longField + "\tabc\n"));
    // Bad fields do not make the file unusable: it is read, and a single line reports both of
    // them.
    ASSERT_TRUE(read);
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    EXPECT_NE(diagnostics.lines[0].find("p.noctivox2: 2 fields are not numbers and count as "
                                        "missing values (the first at row 1, column \"Dur\": \"" +
                                        std::string(40, 'x') + "...\")"),
              std::string::npos)
        << diagnostics.lines[0];
    ASSERT_TRUE(readParameterFile(folder.write("one.noctivox2", "Dur\tSfreq\n1\tabc\n")));
    // The capture was not cleared, so this file's message is the second line. It also checks the
    // wording for a single field.
    ASSERT_EQ(diagnostics.lines.size(), 2u);
    EXPECT_NE(diagnostics.lines[1].find("one.noctivox2: 1 field is not a number and counts as a "
                                        "missing value (the first at row 1, column \"Sfreq\": "
                                        "\"abc\")"),
              std::string::npos)
        << diagnostics.lines[1];

    // An unusable file says why to a caller that asks.
    std::string problem;
    EXPECT_FALSE(readParameterFile(folder.write("twice.noctivox2", "Dur\tDur\n1\t2\n"), &problem));
    EXPECT_EQ(problem, "the column name \"Dur\" appears twice");
}

// Files are read a megabyte at a time and split into lines as they come: whatever a piece's
// end cuts (a UTF-8 or UTF-16 sequence, a surrogate pair, a separator of several bytes, a CR LF
// pair), the rows are those of the whole text read at once.
TEST(ParameterFile, ReadingInPiecesGivesWhatReadingTheWholeTextGives) {
    // Lines with every separator, decimal commas and characters of every UTF-8 length.
    std::string text =
        "Dur\tSfreq\tGr\xC3\xB6\xC3\x9F"
        "e\xF0\x9F\x98\x80\n";
    const char* separators[] = {"\n",       "\r\n",         "\v",           "\f",
                                "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\r"};
    // 2.3 million bytes are more than two pieces of a megabyte, so at least two piece ends fall
    // inside the text.
    for (int i = 0; text.size() < 2'300'000; ++i) {
        // The second field starts with a euro sign and is no number, so missing values are
        // compared too. Eight separators against a third field that changes every three rows give
        // 24 different combinations. Each row starts with a digit, so the lone CR never joins a
        // following LF.
        text += std::to_string(i % 97) + ",5\t\xE2\x82\xAC" + std::to_string(i) + "\t" +
                (i % 3 == 0 ? "\xF0\x9F\x98\x80" : "7") + separators[i % 8];
    }
    const auto utf16 = [](std::string_view utf8, bool bigEndian) {
        // Enough for the characters used here: up to four bytes, surrogate pairs for the last.
        std::string out;
        // Appends one 16-bit unit, high byte first for big-endian.
        auto unit = [&](std::uint32_t u) {
            out.push_back(static_cast<char>(bigEndian ? u >> 8 : u & 0xFF));
            out.push_back(static_cast<char>(bigEndian ? u & 0xFF : u >> 8));
        };
        for (std::size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            // The lead byte tells the length: below 0x80 one byte, below 0xE0 two, below 0xF0
            // three, otherwise four. This holds only for valid UTF-8, which the text above is.
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // Masks off the length bits. For the euro sign E2 82 AC the mask is 0x0F, which leaves
            // 2; the two following bytes add six bits each and give 0x20AC.
            std::uint32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits give D83D and its lower ten DE00.
            if (cp >= 0x10000) {
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                unit(cp);
            }
            i += length;
        }
        return out;
    };
    TemporaryFolder folder;
    // Every shift of the text against the pieces' ends, in every encoding the reader takes.
    for (int shift = 0; shift < 4; ++shift) {
        // No character is longer than four bytes, so shifts of 0 to 3 move each byte of one across
        // a piece's end. The added letters only lengthen the first column's name.
        const std::string shifted = std::string(static_cast<std::size_t>(shift), 'x') + text;
        // In the last file the byte that rules out UTF-8 comes after more than two megabytes of
        // valid UTF-8. Rows from before it must still come out as Windows-1252.
        const std::string files[] = {shifted, "\xEF\xBB\xBF" + shifted,
                                     "\xFF\xFE" + utf16(shifted, false),
                                     "\xFE\xFF" + utf16(shifted, true),
                                     // Not UTF-8 near the end: the whole file is Windows-1252.
                                     shifted + "\xE4\n"};
        for (const std::string& bytes : files) {
            SCOPED_TRACE(::testing::PrintToString(bytes.substr(0, 4)) + " shift " +
                         std::to_string(shift));
            std::string error;
            const auto whole = parseParameterText(decodeText(bytes)->utf8, &error);
            ASSERT_TRUE(whole) << error;
            // The same name is written anew each time, which replaces the bytes of the round
            // before.
            const auto pieces = readParameterFile(folder.write("p.noctivox2", bytes));
            ASSERT_TRUE(pieces);
            EXPECT_EQ(pieces->header, whole->header);
            ASSERT_EQ(pieces->rows.size(), whole->rows.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print the rows themselves.
            EXPECT_TRUE(pieces->rows == whole->rows);
        }
    }
    // A broken character at the very end breaks a file with a byte-order mark.
    DiagnosticCapture diagnostics;
    // E2 82 is the start of a three-byte sequence. Without the mark the file would fall back to
    // Windows-1252; with it the file is refused.
    EXPECT_FALSE(
        readParameterFile(folder.write("b.noctivox2", "\xEF\xBB\xBF" + text + "\xE2\x82")));
    // 3D D8 is the high surrogate D83D, low byte first, with nothing after it.
    EXPECT_FALSE(readParameterFile(
        folder.write("c.noctivox2", "\xFF\xFE" + utf16(text, false) + "\x3D\xD8")));
}

TEST(ParameterFile, WritesTableColumnsThenTheFilesOwnThenTheRest) {
    const std::vector<ParameterRow> rows = {
        {{"Dur", 3.0f}, {"Mine", 1.0f}, {"zeta", 2.0f}, {"Start", 4.0f}},
        {{"alpha", 5.0f}, {"Sfreq", 6.5f}},
    };
    // Dur is in the table already, so only Mine and Other are taken from the file's own header, in
    // its order. The names left over in the rows, alpha and zeta, follow in alphabetical order.
    const std::vector<std::string> columns = parameterFileColumns(rows, {"Mine", "Dur", "Other"});
    const auto table = parameterTable();
    ASSERT_EQ(columns.size(), table.size() + 4);
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(columns[i], table[i].name);
    // Pins the order inside the table: X150 comes straight after the classifier's features and
    // Start is the last entry.
    EXPECT_EQ(columns[kClassifierFeatureCount], "X150");
    EXPECT_EQ(columns[table.size() - 1], "Start");
    EXPECT_EQ(std::vector<std::string>(columns.begin() + table.size(), columns.end()),
              (std::vector<std::string>{"Mine", "Other", "alpha", "zeta"}));
    // The same columns for the rows held compactly.
    ParameterRowStore stored;
    // Goes through the compact store so that both column functions are held to one result.
    for (const ParameterRow& row : rows) stored.push_back(row);
    EXPECT_EQ(storedParameterFileColumns(stored, {"Mine", "Dur", "Other"}), columns);

    const std::vector<std::string> few = {"Dur", "Sfreq", "Mine"};
    // The caller's function decides how a number is written. This one multiplies by ten and cuts,
    // so 6.5 becomes 65.
    const std::string text = formatParameterFile(
        rows, few, [](float value) { return std::to_string(static_cast<int>(value * 10)); });
    // A row without a value for a column leaves the field empty, and values whose column is not
    // listed, such as zeta, are left out.
    EXPECT_EQ(text, "Dur\tSfreq\tMine\n30\t\t10\n\t65\t\n");

    // Rows with the same keys one after another, then one as long with other keys.
    const std::vector<ParameterRow> alike = {{{"Dur", 1.0f}, {"Sfreq", 2.0f}},
                                             {{"Dur", 3.0f}, {"Sfreq", 4.0f}},
                                             {{"Dur", 5.0f}, {"Mine", 6.0f}}};
    // The third row has two keys like the others, but its second is Mine. Its 6 must land in the
    // third column, so positions found for an earlier row may not be reused on the strength of an
    // equal length.
    EXPECT_EQ(formatParameterFile(
                  alike, few, [](float value) { return std::to_string(static_cast<int>(value)); }),
              "Dur\tSfreq\tMine\n1\t2\t\n3\t4\t\n5\t\t6\n");
}

}  // namespace
}  // namespace noctivox
