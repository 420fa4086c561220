/*
 * Runs the examples command inside the test process and checks the folder of recordings it writes.
 * The suite set-up writes one "night" folder below a temporary parent. Some tests then read it
 * back through the folder scan, the header reader and the catalogue items, and compare the result
 * with the truth tables written beside the recordings. Others run the command again, to show that
 * its output is repeatable and that it leaves existing files alone. The tests share the parent
 * folder, so whatever they add goes beside "night" and never into it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InProcessCommand.h"
#include "audio/FDSoundFileSpecs.h"
#include "catalogue/URLItem.h"
#include "cli/Commands.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox::cli {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;

Outcome runExamplesWith(std::vector<std::string> args) {
    return testing::runInProcess(runExamples, std::move(args));
}

// A file that cannot be opened reads as empty text, so a missing file shows up in the comparison
// that follows.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `root` by its path relative to `root`, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return files;
}

// The rows of a truth table below its header line, as start (ms) and label.
std::vector<std::pair<double, std::string>> truthRows(const fs::path& recording) {
    std::istringstream lines(readFile(recording.string() + ".truth.tsv"));
    std::string line;
    std::getline(lines, line);
    std::vector<std::pair<double, std::string>> rows;
    while (std::getline(lines, line)) {
        // The start is the text before the first tab and the label the text after the last one, so
        // the columns between them do not matter here. A row "12.5<tab>4<tab>pygmaeus" would give
        // 12.5 and "pygmaeus".
        const double start = std::stod(line.substr(0, line.find('\t')));
        rows.emplace_back(start, line.substr(line.rfind('\t') + 1));
    }
    return rows;
}

// A call search that counts how often the catalogue falls back to the call finder.
struct CountingSearch {
    int count = 0;
    // The returned function holds a pointer to this object, so the counter must outlive each item
    // call that uses it. It finds nothing, so a test that fell back to it would lose its calls as
    // well as raise the count.
    CallSearch search() {
        return [this](const fs::path&, DetectionLevel, double) {
            ++count;
            return CallSearchResult{};
        };
    }
};

// One example folder for the whole suite: writing it takes about half a second.
class ExamplesCommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The random suffix keeps test processes that run at the same time out of each other's
        // folders.
        parent_ = new fs::path(fs::temp_directory_path() /
                               ("noctivox-examples-" + std::to_string(std::random_device{}())));
        fs::create_directories(*parent_);
        // Only the parent exists at this point; the command has to create "night" itself.
        const Outcome outcome = runExamplesWith({"--out", (*parent_ / "night").string()});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*parent_);
        delete parent_;
    }
    static fs::path night() { return *parent_ / "night"; }

    // Static because the set-up and tear-down of a suite run without a test object. It is valid
    // only between the two.
    static fs::path* parent_;
};

fs::path* ExamplesCommandTest::parent_ = nullptr;

TEST_F(ExamplesCommandTest, ScanShowsOneNightOfRecordingsInSubFolders) {
    URLItemList items;
    ASSERT_TRUE(scanFolder(night(), items));
    std::vector<std::string> folders;
    std::vector<fs::path> recordings;
    for (const auto& item : items) {
        // notes.txt, the only file at the top, is no recording.
        ASSERT_TRUE(item->isFolder) << item->url;
        folders.push_back(item->url.filename().string());
        ASSERT_TRUE(item->recordings) << item->url;
        for (const auto& recording : *item->recordings) {
            EXPECT_FALSE(recording->isFolder) << recording->url;
            recordings.push_back(recording->url);
            // Exactly one recording has a csv companion.
            EXPECT_EQ(recording->urlForID.has_value(),
                      recording->url.filename() == "01-pipistrellus.raw")
                << recording->url;
        }
    }
    EXPECT_EQ(folders,
              (std::vector<std::string>{"forest-edge", "pond", "time-expansion", "village"}));
    EXPECT_TRUE(fs::is_regular_file(night() / "notes.txt"));
    // Stops the test here if the scan found too little, since the checks below would pass on an
    // empty list or fail confusingly.
    ASSERT_GE(recordings.size(), 12u);

    // Different species throughout (one disturbance among them), raw and WAV files, a few
    // seconds each, exactly one of them time-expanded.
    std::set<std::string> labels;
    std::map<std::string, int> kinds;
    int timeExpanded = 0;
    for (const fs::path& recording : recordings) {
        const auto truth = truthRows(recording);
        ASSERT_FALSE(truth.empty()) << recording;
        // A set of the row labels: one element means that all calls of the recording carry the
        // same label.
        std::set<std::string> own;
        for (const auto& row : truth) own.insert(row.second);
        EXPECT_EQ(own.size(), 1u) << recording;
        labels.insert(*own.begin());

        const auto header = FDSoundFileSpecs::readHeader(recording);
        ASSERT_TRUE(header) << recording;
        ++kinds[recording.extension().string()];
        // Length in real time: the rate in the header is multiplied by the expansion factor. A
        // file of 768000 samples at 38400 Hz with factor 10 lasts 768000 / 384000 = 2 s, although
        // it plays for 20 s.
        const double seconds = static_cast<double>(header->sampleCount) /
                               static_cast<double>(header->samplerate * header->timeExpansion);
        EXPECT_GE(seconds, 1.0) << recording;
        EXPECT_LE(seconds, 5.0) << recording;
        if (header->timeExpansion == 10) {
            ++timeExpanded;
            EXPECT_EQ(recording.extension(), ".wav");
        }
        if (recording.extension() == ".raw") {
            EXPECT_EQ(header->samplerate, 500000) << recording;
        }
    }
    // With one label to a recording, equal sizes mean that no two recordings share a label. The
    // count of "Stoerung" below therefore stands for exactly one recording.
    EXPECT_EQ(labels.size(), recordings.size());
    EXPECT_EQ(labels.count("Stoerung"), 1u);
    EXPECT_GE(kinds[".raw"], 4);
    EXPECT_GE(kinds[".wav"], 4);
    EXPECT_EQ(timeExpanded, 1);
}

// The call file beside the recording must be enough to show calls and to compute parameters. The
// finder's count, still 0 after both requests, proves that no search took place.
TEST_F(ExamplesCommandTest, CallFileGivesTheTrueCallsWithoutTheCallFinder) {
    const fs::path recording = night() / "pond" / "05-daubentonii.raw";
    ASSERT_TRUE(fs::exists(fs::path(recording).replace_extension("fdCalls")));
    const auto truth = truthRows(recording);

    MemorySettingsStore settings;
    CountingSearch finder;
    URLItem node(recording, false);
    const auto calls = node.displayCalls(settings, finder.search());
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), truth.size());
    for (std::size_t i = 0; i < calls->size(); ++i) {
        const CallMeasurements& call = (*calls)[i];
        // Call numbers start at 1, while the list index starts at 0.
        EXPECT_EQ(call.callNumber, static_cast<int>(i) + 1);
        // The truth was read as double, so it is narrowed to float before the exact comparison.
        EXPECT_EQ(call.callData.at("Start"), static_cast<float>(truth[i].first));
        // A contour point every 0.1 ms over the call, as the call finder gives it.
        const float size = call.callData.at("Size");
        // Contour points are the entries whose key begins with "Freq"; rfind with position 0 tests
        // just the beginning. A call with a size of 5.2 ms should have about 52 of them, with one
        // point of tolerance for rounding at the ends.
        const auto points =
            std::count_if(call.callData.begin(), call.callData.end(),
                          [](const auto& entry) { return entry.first.rfind("Freq", 0) == 0; });
        EXPECT_NEAR(static_cast<float>(points), size * 10.0f, 1.0f) << "call " << i + 1;
        EXPECT_TRUE(call.identData) << "call " << i + 1;
    }
    const auto rows = node.parameterRows(settings, finder.search());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), truth.size());
    EXPECT_EQ(finder.count, 0);
}

TEST_F(ExamplesCommandTest, ParameterFileHoldsTheRowsOfTheCallFinderAndIsPreferred) {
    const fs::path recording = night() / "pond" / "06-pygmaeus.raw";
    MemorySettingsStore settings;
    CountingSearch finder;
    // This item and the one below are separate objects for the same recording, so rows that one
    // has loaded cannot be handed out by the other.
    URLItem fromFile(recording, false);
    std::vector<std::string> header;
    const auto rows = fromFile.parameterRows(settings, finder.search(), &header);
    ASSERT_TRUE(rows);
    EXPECT_EQ(finder.count, 0);
    EXPECT_FALSE(header.empty());

    // The same rows as the recording's own calls give, value for value.
    URLItem searched(recording, false);
    const auto derived = searched.parameterRowsFromCalls(settings);
    ASSERT_TRUE(derived);
    ASSERT_FALSE(derived->empty());
    ASSERT_EQ(rows->size(), derived->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // Goes through the derived keys, so each must be present in the file's row. Further
        // columns in the file are not refused.
        for (const auto& [key, value] : (*derived)[i]) {
            ASSERT_TRUE((*rows)[i].count(key)) << "row " << i << " lacks " << key;
            // NaN never equals itself, so an undefined value needs its own check.
            if (std::isnan(value)) {
                EXPECT_TRUE(std::isnan((*rows)[i].at(key))) << "row " << i << " " << key;
            } else {
                EXPECT_EQ((*rows)[i].at(key), value) << "row " << i << " " << key;
            }
        }
    }
}

TEST_F(ExamplesCommandTest, WritesTheSameBytesEveryTimeIntoANewOrEmptyFolder) {
    const fs::path again = *parent_ / "again";
    fs::create_directories(again);  // an empty folder is filled
    // The trailing slash checks that the folder is recognised when its path does not end in a
    // name.
    const Outcome outcome = runExamplesWith({"--out", again.string() + "/"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto first = filesBelow(night());
    const auto second = filesBelow(again);
    // Equal counts, together with each name of the first folder being found in the second, mean
    // that both hold the same set of files.
    ASSERT_EQ(first.size(), second.size());
    for (const auto& [name, bytes] : first) {
        ASSERT_TRUE(second.count(name)) << name;
        // Compared inside EXPECT_TRUE, so a difference prints the file name and not the bytes of
        // two whole recordings.
        EXPECT_TRUE(second.at(name) == bytes) << name << " differs";
    }
    fs::remove_all(again);
}

TEST_F(ExamplesCommandTest, RefusesToWriteOverAnything) {
    const fs::path busy = *parent_ / "busy";
    fs::create_directories(busy);
    std::ofstream(busy / "mine.txt") << "keep";
    const fs::path file = *parent_ / "plain-file";
    std::ofstream(file) << "keep";

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Covers a folder in use, a plain file as target, the finished example folder, and wrong
    // arguments. The last two name a folder "x" that does not exist yet, so its absence afterwards
    // shows that arguments are checked before anything is created.
    const Case cases[] = {
        {{"--out", busy.string()}, "not empty"},
        {{"--out", file.string()}, "not a folder"},
        {{"--out", night().string()}, "not empty"},
        {{}, "--out DIR is required"},
        {{"--out", (*parent_ / "x").string(), "extra"}, "unexpected argument"},
        {{"--out", (*parent_ / "x").string(), "--seed", "3"}, "--seed"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runExamplesWith(c.args);
        EXPECT_EQ(outcome.status, 1) << c.message;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(readFile(busy / "mine.txt"), "keep");
    // Exactly one entry, so nothing was added beside the user's own file.
    EXPECT_EQ(std::distance(fs::directory_iterator(busy), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(file), "keep");
    EXPECT_FALSE(fs::exists(*parent_ / "x"));
    // No half-made folder is left behind.
    for (const auto& entry : fs::directory_iterator(*parent_)) {
        // A name that begins with a dot would be a working folder left over from a refused or
        // finished run.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace
}  // namespace noctivox::cli
