/*
 * Checks how a property list holding an array of dictionaries becomes one CallMeasurements for
 * each valid entry. Most tests wrap a body with xmlPlist and give the bytes to parseCallFile, with
 * a name that the messages quote; the later ones write real files and go through readCallFile or
 * readCallFileCalls. Two kinds of failure are kept apart: a file that is unusable as a whole gives
 * an absent result, while a bad entry is dropped with a diagnostic line and its neighbours stay. A
 * DiagnosticCapture is created before the read whose lines it is to collect.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "CatalogueTestSupport.h"
#include "catalogue/CallFile.h"

namespace noctivox {
namespace {

using test::DiagnosticCapture;
using test::TemporaryFolder;

// The body goes in as it stands, without escaping or checking, so a test can also pass markup that
// is cut short. It must bring its own root element.
std::string xmlPlist(std::string_view body) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n") +
           std::string(body) + "\n</plist>\n";
}

// A call of five contour points, as the call finder of another machine would have saved it.
constexpr std::string_view kFullCall =
    "<dict>"
    "<key>Call</key><integer>7</integer>"
    "<key>Start</key><real>12.5</real>"
    "<key>Startsample</key><integer>6250</integer>"
    "<key>Size</key><real>0.5</real>"
    "<key>Sizesample</key><integer>250</integer>"
    "<key>SFreq</key><real>60</real>"
    "<key>EFreq</key><real>30</real>"
    "<key>Time1</key><real>0.1</real><key>Freq1</key><real>55</real>"
    "<key>Time2</key><real>0.2</real><key>Freq2</key><real>50</real>"
    "<key>Time3</key><real>0.3</real><key>Freq3</key><real>45</real>"
    "<key>Time4</key><real>0.4</real><key>Freq4</key><real>40</real>"
    "<key>Time5</key><real>0.5</real><key>Freq5</key><integer>35</integer>"
    "<key>Freq7</key><real>1</real>"
    "<key>DiscrProb</key><real>0.75</real>"
    "<key>DiscrSpecies</key><string>Ppip</string>"
    "<key>Comment</key><string>ignored</string>"
    "</dict>";

// The call is complete and mixes integers with reals: "Freq5" is the integer 35 and must arrive as
// 35.0f like its real neighbours.
TEST(CallFile, ReadsEveryKnownKeyOfACall) {
    const auto calls = parseCallFile(
        xmlPlist(std::string("<array>") + std::string(kFullCall) + "</array>"), "x.fdCalls");
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1u);
    const CallMeasurements& call = calls->front();
    EXPECT_EQ(call.callNumber, 7);
    EXPECT_EQ(call.species, "Ppip");
    // 0.75 is held exactly by a float, so plain equality is enough here.
    EXPECT_EQ(call.speciesProb, 0.75f);
    // The call has no key for a mean frequency, so the field keeps its zero, and parsing alone
    // leaves identData unset.
    EXPECT_EQ(call.meanFrequency, 0.0f);
    EXPECT_FALSE(call.identData.has_value());
    // The whole map is compared, which also proves what is not in it: "Call", "DiscrProb",
    // "DiscrSpecies" and the unknown "Comment" must not turn up among the measurements.
    const FloatMap expected = {
        {"Start", 12.5f}, {"Startsample", 6250.0f}, {"Size", 0.5f},  {"Sizesample", 250.0f},
        {"SFreq", 60.0f}, {"EFreq", 30.0f},         {"Time1", 0.1f}, {"Freq1", 55.0f},
        {"Time2", 0.2f},  {"Freq2", 50.0f},         {"Time3", 0.3f}, {"Freq3", 45.0f},
        {"Time4", 0.4f},  {"Freq4", 40.0f},         {"Time5", 0.5f}, {"Freq5", 35.0f}};
    // "Freq7" lies beyond the first missing "Time" key and is not read.
    EXPECT_EQ(call.callData, expected);
}

// A value of the wrong type in an optional key costs only that key. The entry itself survives,
// because its "Call" is a whole number, and a negative one is accepted too.
TEST(CallFile, TakesNumbersAsNearestFloatsAndLeavesOtherTypesOut) {
    const auto calls = parseCallFile(
        xmlPlist("<array><dict>"
                 "<key>Call</key><integer>-3</integer>"
                 "<key>Start</key><integer>16777217</integer>"  // 2^24 + 1: no float holds it
                 "<key>Size</key><real>0.1</real>"
                 "<key>SFreq</key><string>60</string>"
                 "<key>EFreq</key><true/>"
                 "<key>DiscrProb</key><string>high</string>"
                 "<key>DiscrSpecies</key><real>1</real>"
                 "</dict></array>"),
        "x.fdCalls");
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1u);
    const CallMeasurements& call = calls->front();
    EXPECT_EQ(call.callNumber, -3);
    // 16777217 lies halfway between the floats 16777216 and 16777218 and is rounded to the even
    // one, 16777216. "SFreq" as a string and "EFreq" as a boolean are missing from the map instead
    // of being stored as 0 or 1.
    EXPECT_EQ(call.callData, (FloatMap{{"Start", 16777216.0f}, {"Size", 0.1f}}));
    EXPECT_EQ(call.speciesProb, 0.0f);
    EXPECT_EQ(call.species, "");
}

// C functions such as strtod follow the locale's decimal sign: under a decimal comma they would
// stop at the dot and make 45 of "45.75".
TEST(CallFile, ReadsRealsTheSameWhateverTheUserChose) {
    // Declared outside the block so that the result outlives the CommaLocale, and the checks below
    // run after that object is gone.
    std::optional<std::vector<CallMeasurements>> calls;
    {
        const test::CommaLocale comma;
        // Without such a locale the parse would prove nothing, so the test is reported as skipped
        // instead of passed.
        if (!comma.active())
            GTEST_SKIP() << "no locale with a decimal comma is available";
        calls = parseCallFile(xmlPlist("<array><dict><key>Call</key><integer>1</integer>"
                                       "<key>SFreq</key><real>45.75</real></dict></array>"),
                              "x.fdCalls");
    }
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->front().callData.at("SFreq"), 45.75f);
}

TEST(CallFile, SkipsInvalidEntriesWithOneLineEachAndKeepsTheRestInOrder) {
    // The trailing numbers are positions in the array, counted from 0. Entries 5 to 7 show that a
    // contour is stricter than the other keys: a "Time2" without "Freq2", a "Freq1" that is a
    // string or a "Time1" that is a boolean rejects the whole call, whereas a wrongly typed
    // "SFreq" would merely be left out.
    const std::string body =
        "<array>"
        "<dict><key>Call</key><integer>1</integer><key>Start</key><real>1</real></dict>"
        "<string>not a call</string>"                   // 1
        "<dict><key>Start</key><real>2</real></dict>"   // 2
        "<dict><key>Call</key><real>3.5</real></dict>"  // 3
        "<dict><key>Call</key><true/></dict>"           // 4
        "<dict><key>Call</key><integer>5</integer>"     // 5
        "<key>Time1</key><real>0.1</real><key>Freq1</key><real>50</real>"
        "<key>Time2</key><real>0.2</real></dict>"
        "<dict><key>Call</key><integer>6</integer>"  // 6
        "<key>Time1</key><real>0.1</real><key>Freq1</key><string>50</string></dict>"
        "<dict><key>Call</key><integer>7</integer>"  // 7
        "<key>Time1</key><false/><key>Freq1</key><real>50</real></dict>"
        "<dict><key>Call</key><real>8</real></dict>"
        "<dict><key>Call</key><integer>9</integer></dict>"
        "</array>";
    DiagnosticCapture diagnostics;
    const auto calls = parseCallFile(xmlPlist(body), "/night/x.fdCalls");
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 3u);
    EXPECT_EQ((*calls)[0].callNumber, 1);
    EXPECT_EQ((*calls)[1].callNumber, 8);  // a real holding a whole number counts
    EXPECT_EQ((*calls)[2].callNumber, 9);
    // "Call" is the one key an entry needs; a call without any measurement is kept with an empty
    // map.
    EXPECT_TRUE((*calls)[2].callData.empty());
    ASSERT_EQ(diagnostics.lines.size(), 7u);
    const char* indices[] = {"1", "2", "3", "4", "5", "6", "7"};
    // Each line must name both the file and the entry's position. The space after the number keeps
    // "call 1" from also matching a line about call 10 or higher.
    for (std::size_t i = 0; i < diagnostics.lines.size(); ++i) {
        const std::string& line = diagnostics.lines[i];
        EXPECT_NE(line.find("/night/x.fdCalls"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("call ") + indices[i] + " "), std::string::npos) << line;
    }
}

// More entries that are no calls than the reader holds lines for: the file is read once more for
// them, and each still gets its line, in order, with its reason.
TEST(CallFile, GivesEveryLineOfAFileWithThousandsOfInvalidEntries) {
    std::string body = "<array>";
    std::vector<std::string> expected;
    // The entries take turns: a valid call, a string, a "Call" of 0.5. Of the 3000 entries, 1000
    // are therefore calls and 2000 are expected to give a line, collected here in file order.
    for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0) {
            body += "<dict><key>Call</key><integer>" + std::to_string(i) + "</integer></dict>";
        } else if (i % 3 == 1) {
            body += "<string>no call</string>";
            expected.push_back("Skipped call " + std::to_string(i) +
                               " of m.fdCalls: not a dictionary");
        } else {
            body += "<dict><key>Call</key><real>0.5</real></dict>";
            expected.push_back("Skipped call " + std::to_string(i) +
                               " of m.fdCalls: \"Call\" is not a whole number");
        }
    }
    DiagnosticCapture diagnostics;
    const auto calls = parseCallFile(xmlPlist(body + "</array>"), "m.fdCalls");
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1000u);
    // Each valid call carries its own position as its number; 2998 and 2999 are invalid, so the
    // last one kept is 2997.
    EXPECT_EQ(calls->back().callNumber, 2997);
    // Comparing the complete lists catches a line that is lost, doubled or out of order, as well
    // as a wrong reason.
    EXPECT_EQ(diagnostics.lines, expected);
}

TEST(CallFile, ReadsBinaryPropertyListsAndAByteOrderMarkBeforeXml) {
    // Setting an item or appending it hands it over to its container, so freeing the root below
    // frees the dictionary and its values as well.
    plist_t root = plist_new_array();
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Call", plist_new_uint(4));
    plist_dict_set_item(dict, "SFreq", plist_new_real(45.25));
    plist_dict_set_item(dict, "Time1", plist_new_real(0.1));
    plist_dict_set_item(dict, "Freq1", plist_new_uint(44));
    plist_dict_set_item(dict, "DiscrSpecies", plist_new_string("Mdau"));
    plist_array_append_item(root, dict);
    char* binary = nullptr;
    uint32_t length = 0;
    // libplist allocates this buffer, and it has its own release function. The tree is no longer
    // needed once the bytes are written, so it is freed before the assertion that may leave the
    // test.
    plist_to_bin(root, &binary, &length);
    plist_free(root);
    ASSERT_NE(binary, nullptr);
    // Binary property lists contain zero bytes, so the copy is made with the explicit length;
    // without it the string would end at the first zero.
    const std::string bytes(binary, length);
    plist_to_bin_free(binary);

    const auto fromBinary = parseCallFile(bytes, "b.fdCalls");
    ASSERT_TRUE(fromBinary.has_value());
    ASSERT_EQ(fromBinary->size(), 1u);
    EXPECT_EQ(fromBinary->front().callNumber, 4);
    EXPECT_EQ(fromBinary->front().species, "Mdau");
    // The unsigned integer 44 becomes 44.0f, so number types are treated in binary files as they
    // are in XML.
    EXPECT_EQ(fromBinary->front().callData,
              (FloatMap{{"SFreq", 45.25f}, {"Time1", 0.1f}, {"Freq1", 44.0f}}));

    // The three bytes are the UTF-8 byte order mark, placed in front of the XML declaration.
    const auto withMark = parseCallFile(
        "\xEF\xBB\xBF" +
            xmlPlist("<array><dict><key>Call</key><integer>2</integer></dict></array>"),
        "m.fdCalls");
    ASSERT_TRUE(withMark.has_value());
    ASSERT_EQ(withMark->size(), 1u);
    EXPECT_EQ(withMark->front().callNumber, 2);
}

TEST(CallFile, GivesAbsentForAnythingButAPropertyListArray) {
    // In order: no bytes, tab-separated text, a property list whose root is a dictionary, an array
    // that is never closed, and a binary header followed by just two bytes, too few for the
    // trailer that a binary property list ends with.
    const std::string cases[] = {
        "",
        "Call\tStart\n1\t2\n",
        xmlPlist("<dict><key>Call</key><integer>1</integer></dict>"),
        xmlPlist("<array><dict><key>Call</key><integer>1</integer></dict>"),  // cut short
        std::string("bplist00\xD0\x08", 10),
    };
    for (const std::string& bytes : cases) {
        EXPECT_FALSE(parseCallFile(bytes, "x.fdCalls").has_value()) << bytes;
    }
    // An array without entries is a readable file with no calls: the result is present and empty,
    // which callers can tell from an absent one.
    const auto empty = parseCallFile(xmlPlist("<array/>"), "x.fdCalls");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// A contour stopped at the first missing "Time<k>" and dropped the points after it unannounced.
TEST(CallFile, ReportsContoursCutShortByAMissingTimeOncePerFile) {
    // "Time2" is missing while "Time3" and "Freq3" are there, so one point is lost.
    const std::string gap =
        "<dict><key>Call</key><integer>1</integer>"
        "<key>Time1</key><real>0.1</real><key>Freq1</key><real>50</real>"
        "<key>Time3</key><real>0.3</real><key>Freq3</key><real>48</real></dict>";
    // A lone "Freq2" without its "Time2" counts as a lost point too, even though no later "Time"
    // key exists.
    const std::string strayFreq =
        "<dict><key>Call</key><integer>2</integer>"
        "<key>Time1</key><real>0.1</real><key>Freq1</key><real>50</real>"
        "<key>Freq2</key><real>49</real></dict>";
    // Keys that only look like contour points are no points.
    const std::string whole =
        "<dict><key>Call</key><integer>3</integer>"
        "<key>Time1</key><real>0.1</real><key>Freq1</key><real>50</real>"
        "<key>Time05</key><real>1</real><key>TimeZone</key><string>UTC</string></dict>";
    DiagnosticCapture diagnostics;
    const auto calls =
        parseCallFile(xmlPlist("<array>" + whole + gap + strayFreq + "</array>"), "g.fdCalls");
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 3u);
    // The format's rule stays: the contour ends at the gap.
    EXPECT_EQ((*calls)[1].callData, (FloatMap{{"Time1", 0.1f}, {"Freq1", 50.0f}}));
    // Both broken contours share one line that gives their count and describes the first of them
    // in array order. The calls themselves are kept with the points before the gap.
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    EXPECT_EQ(diagnostics.lines[0],
              "Call file g.fdCalls: the contour of 2 calls stops at a missing \"Time<k>\" before "
              "points that are then not read (the first: call 1 of the file, \"Time2\" is missing "
              "and \"Time3\" is there)");

    // Emptied so that the next check sees only what the second file causes: "Time05" and
    // "TimeZone" must not be taken for points after a gap.
    diagnostics.lines.clear();
    ASSERT_TRUE(parseCallFile(xmlPlist("<array>" + whole + "</array>"), "w.fdCalls"));
    EXPECT_TRUE(diagnostics.lines.empty());
}

// libplist recurses once per level while it reads and while it frees: such files never reach it.
TEST(CallFile, RefusesACallFileNestedDeeperThanACallFileCanBe) {
    // Every array that is opened is also closed, so the text is well-formed and only its depth of
    // 200,000 can be the reason for refusing it.
    std::string deep;
    for (int i = 0; i < 200'000; ++i) deep += "<array>";
    for (int i = 0; i < 200'000; ++i) deep += "</array>";
    TemporaryFolder folder;
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(readCallFile(folder.write("deep.fdCalls", xmlPlist(deep))).has_value());
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    EXPECT_NE(diagnostics.lines[0].find("deep.fdCalls: its arrays and dictionaries are nested "
                                        "more than 16 deep"),
              std::string::npos)
        << diagnostics.lines[0];

    // Values nested inside a call, which the reader ignores, are within the limit.
    const auto calls = parseCallFile(
        xmlPlist("<array><dict><key>Call</key><integer>1</integer><key>Notes</key>"
                 "<array><dict><key>a</key><array><string>x</string></array></dict></array>"
                 "</dict></array>"),
        "x.fdCalls");
    // This file is five levels deep, array, dictionary, array, dictionary, array, against a limit
    // of 16.
    ASSERT_TRUE(calls.has_value());
    EXPECT_EQ(calls->size(), 1u);
}

TEST(CallFile, ReadCallFileReportsAFileThatCannotBeRead) {
    TemporaryFolder folder;
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(readCallFile(folder.write("x.fdCalls", "not a property list")).has_value());
    EXPECT_FALSE(readCallFile(folder.folder("d.fdCalls")).has_value());
    // Each failed read adds one line, in the order of the reads, and each line names its own file.
    // The count is taken before the good file below is read.
    ASSERT_EQ(diagnostics.lines.size(), 2u);
    EXPECT_NE(diagnostics.lines[0].find("x.fdCalls"), std::string::npos);
    EXPECT_NE(diagnostics.lines[1].find("d.fdCalls"), std::string::npos);
    const auto calls = readCallFile(folder.write(
        "y.fdCalls", xmlPlist("<array><dict><key>Call</key><integer>1</integer></dict></array>")));
    ASSERT_TRUE(calls.has_value());
    EXPECT_EQ(calls->size(), 1u);
}

// The file is read a window at a time: one that is cut short, grows or is rewritten while its
// calls are handed on is refused, and the calls given before are of no readable file.
TEST(CallFile, ACallFileThatChangesWhileItIsReadIsRefused) {
    // At about 155 KB the file should still have unread text when its first call is handed on,
    // which is the moment the test changes it.
    std::string body = "<array>";
    for (int i = 1; i <= 3000; ++i)
        body += "<dict><key>Call</key><integer>" + std::to_string(i) + "</integer></dict>\n";
    const std::string file = xmlPlist(body + "</array>");
    enum class Change { CutShort, Grown, Rewritten };
    for (const Change change : {Change::CutShort, Change::Grown, Change::Rewritten}) {
        TemporaryFolder folder;
        const auto location = folder.write("c.fdCalls", file);
        // Written long ago, so that a rewrite now gives another modification time.
        const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
        // Sets both the access and the modification time, to 1,000,000 seconds after the epoch.
        ASSERT_EQ(::utimensat(AT_FDCWD, location.c_str(), old, 0), 0);
        DiagnosticCapture diagnostics;
        std::size_t handedOn = 0;
        const bool read = readCallFileCalls(location, [&](CallMeasurements&&) {
            // The file is changed once, during the first call; later calls are only counted.
            if (handedOn++ > 0)
                return;
            switch (change) {
                case Change::CutShort:
                    std::filesystem::resize_file(location, file.size() / 2);
                    break;
                case Change::Grown:
                    folder.write("c.fdCalls", file + "\n");
                    break;
                case Change::Rewritten:
                    folder.write("c.fdCalls", std::string(file).replace(file.find("<integer>1<"),
                                                                        10, "<integer>2<"));
                    break;
            }
        });
        EXPECT_FALSE(read) << static_cast<int>(change);
        // Proves that the change really took place, since it happens inside the callback. A caller
        // must therefore discard what it has already received when the result is false.
        EXPECT_GT(handedOn, 0u);
        ASSERT_EQ(diagnostics.lines.size(), 1u) << static_cast<int>(change);
        EXPECT_EQ(diagnostics.lines[0],
                  "Can't read call file " + location.string() + ": it changed while it was read");
    }
}

}  // namespace
}  // namespace noctivox
