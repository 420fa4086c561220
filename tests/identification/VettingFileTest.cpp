/*
 * Checks the CSV text that keeps manual labels: rows written must read back the same, unacceptable
 * rows must be refused with their place named, and a refusal must leave the file on disk as it
 * was. Tests of the disk side run in a fresh folder each; the others call parseVettingFile and
 * formatVettingFile on text alone. A row is known by its file and call together, with no call for
 * the recording as a whole, and findVetting looks rows up by that pair. The last two tests cover
 * the list of labels a row may name and the search in it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "identification/ClassifierModels.h"
#include "identification/HierarchyLabels.h"
#include "identification/VettingFile.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;

class VettingFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "noctivox-vetting-XXXXXX").string();
        // mkdtemp creates the folder and writes its name over the X's, so it needs the string's
        // own writable buffer. A failure throws, because with an empty folder_ file() would name a
        // path in the working directory.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Cleanup trouble is ignored, so it cannot fail a test whose checks have passed.
        fs::remove_all(folder_, ignored);
    }

    fs::path file() const { return folder_ / std::string(kVettingFileName); }
    void writeText(const std::string& text) const {
        // Binary mode keeps CR LF as given. The temporary stream closes at the end of the
        // statement, so the text is in the file when the function returns.
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string readText() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // What is in the folder besides the vetting file: a write leaves no temporary file.
    std::vector<std::string> otherFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename() != kVettingFileName)
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path folder_;
};

// Each entry brings something that can break a CSV: a comma in the file name, quotes and both
// kinds of line break, a note that is a single quote, bytes beyond ASCII, empty fields. They are
// out of order on purpose, and the first two differ in their call, so they are separate rows for
// one file.
std::vector<VettingEntry> awkwardEntries() {
    return {
        {"forest/02, edge.wav", std::nullopt, "pipistrellus", false,
         "two bats, \"social\" calls\nsecond line\r\nthird", "2024-06-12T23:05:41Z"},
        {"forest/02, edge.wav", 3, "Pipistrellus pygmaeus", true, "", "2024-06-12T23:06:00Z"},
        {"a.wav", std::nullopt, "", true, "Flederm\xC3\xA4use, unsicher", ""},
        {"a.wav", 12, "Myotis", false, "\"", "2024-06-12T23:05:41+02:00"},
    };
}

TEST_F(VettingFolder, WrittenAndReadBackWithQuotedCommasQuotesAndLineBreaks) {
    std::string error;
    ASSERT_TRUE(writeVettingFile(folder_, awkwardEntries(), error)) << error;
    EXPECT_TRUE(otherFiles().empty());

    // Sorted by file and call, the recording's own row first; quoted only where needed.
    EXPECT_EQ(readText(),
              "file,call,manualId,unsure,note,time\n"
              "a.wav,,,1,\"Flederm\xC3\xA4use, unsicher\",\n"
              "a.wav,12,Myotis,0,\"\"\"\",2024-06-12T23:05:41+02:00\n"
              "\"forest/02, edge.wav\",,pipistrellus,0,\"two bats, \"\"social\"\" calls\nsecond "
              "line\r\nthird\",2024-06-12T23:05:41Z\n"
              "\"forest/02, edge.wav\",3,Pipistrellus pygmaeus,1,,2024-06-12T23:06:00Z\n");

    const std::optional<std::vector<VettingEntry>> read = readVettingFile(folder_, error);
    ASSERT_TRUE(read) << error;
    std::vector<VettingEntry> expected = awkwardEntries();
    ASSERT_EQ(read->size(), expected.size());
    // The rows come back in the order of the file, not of awkwardEntries, so they are looked up by
    // key. With equal sizes and distinct keys, finding each one proves that there is no extra row.
    for (const VettingEntry& entry : expected) {
        const VettingEntry* found = findVetting(*read, entry.file, entry.call);
        ASSERT_NE(found, nullptr) << entry.file;
        EXPECT_EQ(*found, entry);
    }
}

TEST_F(VettingFolder, NoFileIsNoRowsAndAnEditorsFileIsRead) {
    std::string error;
    const auto none = readVettingFile(folder_, error);
    // A missing file is a success with no rows, unlike an existing file without text, which
    // parseVettingFile refuses because the header is absent.
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());

    // A spreadsheet's save: a byte-order mark, CR LF, a blank last line, a time with a space.
    writeText(
        "\xEF\xBB\xBF"
        "file,call,manualId,unsure,note,time\r\n"
        "night/b.wav,,Myotis daubentonii,0,\"over water\r\nlow\",2024-06-12 23:05:41\r\n"
        "\r\n");
    const auto read = readVettingFile(folder_, error);
    ASSERT_TRUE(read) << error;
    // The CR LF inside the quotes belongs to the note and neither ends the row nor is changed. The
    // blank last line is no row, so one remains.
    ASSERT_EQ(read->size(), 1U);
    EXPECT_EQ(read->front().file, "night/b.wav");
    EXPECT_EQ(read->front().manualId, "Myotis daubentonii");
    EXPECT_EQ(read->front().note, "over water\r\nlow");
}

// Besides the quoting, these cases fix the rules for a row: calls count from 1 and must be plain
// numbers, so "0" and "2b" fail, and a file and call may occur once, even if the second row gives
// another label.
TEST(VettingFile, DamagedTextIsRefusedNamingItsLine) {
    const std::string header = "file,call,manualId,unsure,note,time\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "the file is empty"},
        {"file,call,manualId,unsure,note\n", "line 1: the header is not"},
        {header + "a.wav,,Myotis,0,\"open note\nstill open,\n",
         "line 2: a quoted field is not closed"},
        {header + "a.wav,,Myotis,0,\"two\nlines\",\nb.wav,,Myotis,0\n", "line 4: 4 fields"},
        {header + "a.wav,,Myotis,0,note,,\n", "line 2: 7 fields"},
        {header + "a.wav,,Myotis,0,\"note\"x,\n", "line 2: text after the closing quote"},
        {header + "a.wav,,Myotis,0,say \"hi\",\n", "line 2: a double quote inside"},
        {header + "a.wav,,Myotis,yes,,\n", "line 2: unsure is \"yes\", not 0 or 1"},
        {header + "a.wav,0,Myotis,0,,\n", "line 2: the call \"0\""},
        {header + "a.wav,2b,Myotis,0,,\n", "line 2: the call \"2b\""},
        {header + "a.wav,,Myotis,0,,\nb.wav,,Batman,0,,\n",
         "line 3: \"Batman\" is no label of the hierarchy"},
        {header + "a.wav,,Spec,0,,\n", "line 2: \"Spec\" is no label"},
        {header + "/home/x/a.wav,,Myotis,0,,\n", "line 2: the file \"/home/x/a.wav\" is outside"},
        {header + "night/../../a.wav,,Myotis,0,,\n",
         "line 2: the file \"night/../../a.wav\" is outside"},
        {header + "night//a.wav,,Myotis,0,,\n", "line 2: the file \"night//a.wav\" is not a path"},
        {header + ",,Myotis,0,,\n", "line 2: the file is missing"},
        {header + "a.wav,,Myotis,0,,yesterday\n", "line 2: the time \"yesterday\" is not ISO 8601"},
        {header + "a.wav,,Myotis,0,\xFF,\n", "line 2: the note is not UTF-8"},
        {header + "a.wav,3,Myotis,0,,\nb.wav,,Myotis,0,,\na.wav,3,bart,1,,\n",
         "line 4: a second row for a.wav (call 3); the first is on line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // A refusal gives no rows at all, not the good ones before the damage, so a caller cannot
        // take part of a file for the whole.
        EXPECT_FALSE(parseVettingFile(c.text, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(VettingFolder, ADamagedFileIsNeverOverwritten) {
    const std::string damaged =
        "file,call,manualId,unsure,note,time\n"
        "a.wav,,pipistrellus,0,fine,\n"
        "b.wav,,pipistrellus,0,\"the editor cut this off\n";
    writeText(damaged);
    std::string error;
    // Read from disk, the message also carries the path in front of the line, which parsing the
    // text alone cannot know.
    EXPECT_FALSE(readVettingFile(folder_, error));
    EXPECT_NE(error.find(file().string() + ": line 3: a quoted field is not closed"),
              std::string::npos)
        << error;

    const VettingEntry entry{"c.wav", std::nullopt, "Myotis", false, "", vettingTimeNow()};
    error.clear();
    // An update reads the file first and must stop when that fails. Writing just the new entry
    // would lose the label of a.wav, which is still readable. The error is cleared beforehand so
    // that the text found is from this call.
    EXPECT_FALSE(updateVettingFile(folder_, entry, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(removeFromVettingFile(folder_, "a.wav", std::nullopt, error));
    EXPECT_EQ(readText(), damaged);
    EXPECT_TRUE(otherFiles().empty());
}

TEST_F(VettingFolder, WhatCannotBeWrittenLeavesTheFileAsItWas) {
    std::string error;
    // Starts from a good file, so that each refusal below can be compared with real content.
    ASSERT_TRUE(writeVettingFile(folder_, {{"a.wav", std::nullopt, "bart", false, "", ""}}, error));
    const std::string before = readText();

    // One reason each: a path that leaves the folder, an absolute path, a label outside the
    // hierarchy, and call 0. The parser refuses the same things, so a write cannot produce a file
    // that a later read turns down.
    const std::vector<std::vector<VettingEntry>> refused = {
        {{"../other/a.wav", std::nullopt, "bart", false, "", ""}},
        {{"/tmp/a.wav", std::nullopt, "bart", false, "", ""}},
        {{"a.wav", std::nullopt, "Batman", false, "", ""}},
        {{"a.wav", 0, "bart", false, "", ""}},
    };
    for (const std::vector<VettingEntry>& entries : refused) {
        SCOPED_TRACE(entries.front().file + " " + entries.front().manualId);
        error.clear();
        EXPECT_FALSE(writeVettingFile(folder_, entries, error));
        EXPECT_NE(error.find("not written"), std::string::npos) << error;
        // The update path must refuse the entry as well, although the file it reads first is good.
        EXPECT_FALSE(updateVettingFile(folder_, entries.front(), error));
        EXPECT_EQ(readText(), before);
    }
    EXPECT_TRUE(otherFiles().empty());

    // A link at the file's name is left alone, and so is what it points to.
    const fs::path target = folder_ / "elsewhere.csv";
    std::ofstream(target) << "keep";
    // The name must be free, as create_symlink fails when something already stands there.
    fs::remove(file());
    fs::create_symlink(target, file());
    error.clear();
    EXPECT_FALSE(
        writeVettingFile(folder_, {{"a.wav", std::nullopt, "bart", false, "", ""}}, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // Both ends are checked: a rename over the name would replace the link, and writing through it
    // would change the target.
    EXPECT_TRUE(fs::is_symlink(file()));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "keep");
}

TEST_F(VettingFolder, AnUpdateKeepsWhatOthersWroteMeanwhile) {
    std::string error;
    // No file exists yet, so this first update also has to create it.
    ASSERT_TRUE(updateVettingFile(folder_, {"a.wav", std::nullopt, "bart", false, "", ""}, error))
        << error;
    // Another window (or an editor) adds a row behind this one's back.
    writeText(readText() + "b.wav,,noctula,1,high and loud,\n");
    // The row for a.wav is replaced and not added, while b.wav, which this caller never passed,
    // survives because the update starts from what is on disk now. Hence two rows, not one or
    // three.
    const auto after = updateVettingFile(
        folder_, {"a.wav", std::nullopt, "Myotis daubentonii", true, "over the pond", ""}, error);
    ASSERT_TRUE(after) << error;
    ASSERT_EQ(after->size(), 2U);
    // Without a call given, findVetting looks for the recording's own row.
    EXPECT_EQ(findVetting(*after, "a.wav")->manualId, "Myotis daubentonii");
    EXPECT_EQ(findVetting(*after, "b.wav")->note, "high and loud");

    const auto left = removeFromVettingFile(folder_, "a.wav", std::nullopt, error);
    ASSERT_TRUE(left) << error;
    const auto read = readVettingFile(folder_, error);
    ASSERT_TRUE(read) << error;
    // The rows returned are those now in the file, so a caller can go on with them without reading
    // again.
    EXPECT_EQ(*read, *left);
    ASSERT_EQ(read->size(), 1U);
    EXPECT_EQ(read->front().file, "b.wav");
}

// Whatever the notes and names hold, the text read back gives the rows written; and a file cut
// off anywhere is refused or read as whole rows of it, never as rows it did not have.
TEST(VettingFile, RandomRowsReadBackAndCutFilesGiveNoStrayRows) {
    // The seed is fixed, so a failing round comes back in the next run.
    std::mt19937 random(20240612);
    // Names may hold anything but an empty name between two slashes; notes anything at all.
    const std::vector<std::string> pieces = {",",  "\"", "\n", "\r\n",     "\r",           " ",
                                             "a",  "Z",  "0",  "\xC3\xA4", "\xE2\x80\x94", "\"\"",
                                             ",\""};
    // Joins between none and `most` pieces, so empty notes occur too.
    const auto text = [&](std::size_t most) {
        std::string result;
        const std::size_t length = random() % (most + 1);
        for (std::size_t k = 0; k < length; ++k) result += pieces[random() % pieces.size()];
        return result;
    };
    const std::vector<std::string> labels = {"", "pipistrellus", "Myotis brandtii", "Stoerung"};
    for (int round = 0; round < 200; ++round) {
        std::vector<VettingEntry> entries;
        const int count = static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k) {
            VettingEntry entry;
            // The number k keeps the files of a round apart, so no pair of file and call repeats
            // and the text is not refused as a duplicate. The fixed ending keeps the name after
            // the slash from being empty.
            entry.file = "night " + std::to_string(k) + "/" + text(4) + "x.wav";
            if (random() % 2 == 0)
                entry.call = 1 + random() % 40;
            entry.manualId = labels[random() % labels.size()];
            entry.unsure = random() % 2 == 0;
            entry.note = text(8) + (random() % 4 == 0 ? "/" : "");
            entry.time = random() % 3 == 0 ? "" : "2024-06-12T23:05:41Z";
            entries.push_back(entry);
        }
        // A round may have no entries; the text must then still read as a valid file with no rows.
        const std::string written = formatVettingFile(entries);
        std::string error;
        const auto read = parseVettingFile(written, error);
        ASSERT_TRUE(read) << error << "\n" << written;
        ASSERT_EQ(read->size(), entries.size()) << written;
        for (const VettingEntry& entry : entries) {
            const VettingEntry* found = findVetting(*read, entry.file, entry.call);
            ASSERT_NE(found, nullptr) << written;
            EXPECT_EQ(*found, entry) << written;
        }
        // Tries each length from the empty text to one byte short of the whole. A refusal is a
        // good outcome, so only the cuts that are accepted are looked into.
        for (std::size_t cut = 0; cut < written.size(); ++cut) {
            const auto part = parseVettingFile(written.substr(0, cut), error);
            if (!part)
                continue;
            for (const VettingEntry& entry : *part) {
                const VettingEntry* whole = findVetting(*read, entry.file, entry.call);
                // A cut in the last field of a row can only shorten that row's time or note.
                ASSERT_NE(whole, nullptr) << written.substr(0, cut);
                // A row passes only with all its fields, and the label and the flag stand before
                // the note and time. Any row that is accepted must therefore have them
                // unshortened.
                EXPECT_EQ(whole->manualId, entry.manualId);
                EXPECT_EQ(whole->unsure, entry.unsure);
            }
        }
    }
}

TEST(VettingFile, TheTimeIsIso8601InUtc) {
    const std::string now = vettingTimeNow();
    // A time such as 2024-06-12T23:05:41Z has 20 characters, and the ten of the date put the T at
    // index 10.
    EXPECT_EQ(now.size(), 20U);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    // vettingEntryProblem returns nothing for an acceptable entry, so the time made here passes
    // the check applied to rows.
    EXPECT_FALSE(vettingEntryProblem({"a.wav", std::nullopt, "", false, "", now}));
}

TEST(HierarchyLabels, EveryModelLabelOnceWithItsNames) {
    std::set<std::string_view> offered;
    for (const HierarchyLabel& label : hierarchyLabels()) {
        // insert reports false for a label already in the set, which shows one that is listed
        // twice.
        EXPECT_TRUE(offered.insert(label.label).second) << label.label;
        EXPECT_FALSE(label.scientificName.empty()) << label.label;
        EXPECT_FALSE(label.commonName.empty()) << label.label;
        // What the window offers, the file accepts.
        EXPECT_FALSE(
            vettingEntryProblem({"a.wav", std::nullopt, std::string(label.label), false, "", ""}))
            << label.label;
    }
    // The other direction: a label that a model can give but the list lacks could not be chosen by
    // hand.
    for (const PipelineModel& model : kPipelineModels) {
        for (const std::string_view label : model.labels) EXPECT_TRUE(offered.count(label)) << label;
    }
    EXPECT_EQ(hierarchyLabels().front().label, modelLabels::kGenera[0]);
}

TEST(HierarchyLabels, SearchedByScientificAndCommonName) {
    // Collects the matches in a set, so the expectations do not depend on the order of the list.
    const auto found = [](std::string_view query) {
        std::set<std::string_view> labels;
        for (const HierarchyLabel& label : hierarchyLabels()) {
            if (labelMatches(label, query))
                labels.insert(label.label);
        }
        return labels;
    };
    EXPECT_EQ(found("brandt"), (std::set<std::string_view>{"bart"}));
    EXPECT_EQ(found("Soprano"), (std::set<std::string_view>{"pygmaeus"}));
    // A query may run over a space and stop within a word, and its case does not matter.
    EXPECT_EQ(found("myotis daub"), (std::set<std::string_view>{"daubentonii"}));
    // Groups are found as well as species when their names hold the query, so one word can lead to
    // several levels.
    EXPECT_EQ(found("noctule"), (std::set<std::string_view>{"noctula", "Nyctalus", "Nyctaloid"}));
    EXPECT_EQ(found("pipistrell").size(), 6U);  // the genus, four species and Savi's
    // An empty query matches each label, so an empty search box shows the whole list.
    EXPECT_EQ(found("").size(), hierarchyLabels().size());
    EXPECT_TRUE(found("no such bat").empty());
}

}  // namespace
}  // namespace noctivox
