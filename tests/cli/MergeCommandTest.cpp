// `analyze --shard K/N` and `merge` run as a user runs them: shards of a night merged back into
// exactly the files one analyze of the whole folder writes, the split they rely on, and shards
// that must not be merged (missing, given twice, made with other settings or models, changed
// since) refused without writing anything.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tables that tests compare byte for byte; results.sha256 is compared on its own where a test
// needs it.
const std::vector<std::string> kTables = {"calls.csv", "recordings.csv", "parameters.tsv"};

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string and raises no failure here.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// It returns void because a fatal ASSERT needs that; a failure leaves this helper only, and the
// caller goes on.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

// Line ends are dropped, and a final one adds no empty last line: "a\nb\n" gives two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// The exit code stays at -1 for a run that did not end by exiting, such as one stopped by a
// signal.
struct ToolRun {
    int exitCode = -1;
    std::string err;
};

/// The tool with `args`, standard output discarded, standard error kept.
ToolRun tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {NOCTIVOX_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // execv takes an array of mutable pointers closed by a null one. The pointers lead into the
    // strings of `all`, so `all` must not change after this loop.
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child writes to a file rather than a pipe, so the parent can wait for it first and read
    // afterwards, with no pipe buffer to fill up and block the child.
    std::FILE* err = std::tmpfile();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only plain system calls run between fork and exec. If execv returns, it has failed, and
        // _exit ends the child with 127 without flushing buffers or running exit handlers
        // inherited from the test process.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(::fileno(err), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun run;
    // Parent and child share one file offset, which stands at the end of the child's output, so
    // reading has to start with a rewind.
    std::rewind(err);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) run.err.append(buffer, n);
    std::fclose(err);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// FNV-1a 64, written out again here so that the split is checked against the formula rather
/// than against the tool's own code.
std::uint64_t fnv1a(const std::string& bytes) {
    // The hash of an empty string is this start value, since the loop then never runs.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
        // flip the upper bits of the hash as well. The XOR comes before the multiplication, which
        // is what sets FNV-1a apart from FNV-1.
        hash ^= static_cast<unsigned char>(c);
        // The product wraps modulo 2^64, which is defined for unsigned integers and part of the
        // formula.
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// A row with an empty call cell speaks for the whole recording, one with a number for that call.
// The quoted notes hold a comma, a line break and doubled quotes, so a reader that splits at each
// comma or line end would go wrong on them.
constexpr const char* kVetting =
    "file,call,manualId,unsure,note,time\n"
    "forest-edge/01-pipistrellus.raw,,Pipistrellus pipistrellus,0,\"social calls, two\nbats\","
    "2024-06-12T23:05:41Z\n"
    "forest-edge/01-pipistrellus.raw,2,pygmaeus,1,,\n"
    "pond/06-pygmaeus.raw,,pygmaeus,1,\"a \"\"buzz\"\"\",\n"
    "village/11-rhinolophus.wav,3,Rhinolophus,0,,\n"
    "gone.wav,,Myotis,0,,\n";

// The tests share one temporary folder, two analyzed nights and the shard folders made so far.
// Shards are reused from test to test, so a test that needs a damaged shard must work on a copy.
class MergeCommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("noctivox-merge-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
        const ToolRun examples = tool({"examples", "--out", night().string()});
        ASSERT_EQ(examples.exitCode, 0) << examples.err;

        // The night again, with two recordings whose parameter files bring columns of their
        // own (in different orders, some cells empty) and a file that is no recording.
        fs::copy(night(), mixed(), fs::copy_options::recursive);
        const fs::path pond = mixed() / "pond";
        const std::vector<std::string> rows = lines(readFile(pond / "06-pygmaeus.noctivox2"));
        // The header and two data rows are the least that gives NoteA one filled cell (row 1) and
        // one empty cell (row 2) below.
        ASSERT_GE(rows.size(), 3u);
        // Appends `names` to the header and `values(i)` to data row i. Nothing is put in between,
        // so both must bring their own leading tab.
        const auto withColumns = [&](const std::string& names,
                                     const std::function<std::string(std::size_t)>& values) {
            std::string text = rows[0] + names + "\n";
            for (std::size_t i = 1; i < rows.size(); ++i) text += rows[i] + values(i) + "\n";
            return text;
        };
        for (const char* name : {"09-notes.raw", "10-notes.raw"})
            fs::copy_file(pond / "06-pygmaeus.raw", pond / name);
        // Row 1 gains the cells 1 and 0.5, row 2 gains 2 and an empty cell.
        writeFile(pond / "09-notes.noctivox2", withColumns("\tNoteB\tNoteA", [](std::size_t i) {
                      return "\t" + std::to_string(i) + "\t" + (i % 2 ? "0.5" : "");
                  }));
        // NoteA is the second added column in the file before and the first one here, so cells
        // have to be matched by column name, not by position. Row 1 gains 2 and 7.
        writeFile(pond / "10-notes.noctivox2", withColumns("\tNoteA\tNoteC", [](std::size_t i) {
                      return "\t" + std::to_string(2 * i) + "\t7";
                  }));
        // Text under a .wav name cannot be read as a recording, which is why runs over this folder
        // are expected to exit with 2.
        writeFile(mixed() / "zz-field-notes.wav", "These are field notes, not a recording.\n");
        // The user's own identifications, for recordings that fall into different shards; the
        // row of a recording that has gone is left out of the tables.
        writeFile(mixed() / "noctivox-vetting.csv", kVetting);

        // Both results are the reference for the later comparisons. The exit codes are kept here
        // and checked by the first test, since the mixed folder should not give 0.
        wholeNight_ = tool({"analyze", night().string(), "--out", (root_ / "whole").string()});
        wholeMixed_ =
            tool({"analyze", mixed().string(), "--out", (root_ / "whole-mixed").string()});
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    // Both paths are built from root_ at each call, so they hold only once the suite's setup has
    // set it.
    static fs::path night() { return root_ / "night"; }
    static fs::path mixed() { return root_ / "mixed"; }

    /// The shard folders of `folder` split `count` ways (made once, under `name`).
    static std::vector<std::string> shards(const fs::path& folder, int count,
                                           const std::string& name,
                                           const std::vector<std::string>& extra = {}) {
        std::vector<std::string> folders;
        for (int k = 0; k < count; ++k) {
            const fs::path out =
                root_ / (name + "-" + std::to_string(k) + "-of-" + std::to_string(count));
            // A shard.json marks a shard as already made, and the run is skipped. The name is
            // therefore the cache key along with k and count: another folder or other extra
            // arguments need another name. Shard 1 of 3 of "night" lies in night-1-of-3.
            if (!fs::exists(out / "shard.json")) {
                // The extra arguments go in front of the `analyze` word, so they suit options of
                // the tool as a whole, such as --set.
                std::vector<std::string> args = extra;
                args.insert(args.end(), {"analyze", folder.string(), "--shard",
                                         std::to_string(k) + "/" + std::to_string(count), "--out",
                                         out.string(), "--quiet"});
                const ToolRun run = tool(args);
                // An exit code of 2 is accepted because one shard of the mixed folder gets the
                // unreadable file. The check is not fatal, as a function that returns a value
                // cannot use ASSERT.
                EXPECT_LE(run.exitCode, 2) << run.err;
            }
            folders.push_back(out.string());
        }
        return folders;
    }

    // The folders are passed on in the order given, which lets tests shuffle them.
    static ToolRun merge(std::vector<std::string> folders, const fs::path& out,
                         const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), folders.begin(), folders.end());
        args.insert(args.end(), {"--out", out.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    // These are static because the suite's setup runs before there is a fixture object, and every
    // test gets a new object.
    static fs::path root_;
    static ToolRun wholeNight_;
    static ToolRun wholeMixed_;
};

fs::path MergeCommandTest::root_;
ToolRun MergeCommandTest::wholeNight_;
ToolRun MergeCommandTest::wholeMixed_;

TEST_F(MergeCommandTest, MergedShardsAreOneAnalyzeByteForByte) {
    ASSERT_EQ(wholeNight_.exitCode, 0) << wholeNight_.err;
    // An analyze without --shard leaves no shard.json, and a later test relies on this folder
    // being refused as a shard.
    EXPECT_FALSE(fs::exists(root_ / "whole" / "shard.json"));
    // The mixed folder has an unreadable file: analyze and merge both exit with 2.
    ASSERT_EQ(wholeMixed_.exitCode, 2) << wholeMixed_.err;
    // Columns stand in the order they are first met: NoteB and NoteA from 09-notes, then only
    // NoteC from 10-notes, as NoteA is there already.
    ASSERT_NE(readFile(root_ / "whole-mixed" / "parameters.tsv").find("\tNoteB\tNoteA\tNoteC\n"),
              std::string::npos);
    // The vetted rows are in the whole folder's tables, so the shards must bring them too.
    const std::string vettedCalls = readFile(root_ / "whole-mixed" / "calls.csv");
    // These checks look at the reference itself. If it lacked the vetted rows, shards that lost
    // them too would still compare equal.
    ASSERT_NE(vettedCalls.find("forest-edge,01-pipistrellus.raw,2,"), std::string::npos);
    ASSERT_NE(vettedCalls.find(",pygmaeus\n"), std::string::npos);
    ASSERT_NE(vettedCalls.find(",Rhinolophus\n"), std::string::npos);
    const std::string vettedRecordings = readFile(root_ / "whole-mixed" / "recordings.csv");
    // The last two cells of a recording's row are the manual id and the unsure flag, here 0 from
    // the first vetting row and 1 from the pond row.
    ASSERT_NE(vettedRecordings.find(",Pipistrellus pipistrellus,0\n"), std::string::npos);
    ASSERT_NE(vettedRecordings.find(",pygmaeus,1\n"), std::string::npos);
    struct Case {
        fs::path folder;
        fs::path whole;
        int count;
        int exitCode;
    };
    // A split into one shard is included as the edge case in which the merge has a single input.
    const std::vector<Case> cases = {
        {night(), root_ / "whole", 1, 0},       {night(), root_ / "whole", 3, 0},
        {night(), root_ / "whole", 7, 0},       {mixed(), root_ / "whole-mixed", 3, 2},
        {mixed(), root_ / "whole-mixed", 7, 2},
    };
    for (const Case& c : cases) {
        // This gives "night" or "mixed", the names other tests also pass to shards(), so the same
        // shard folders serve them all.
        const std::string name = c.folder.filename().string();
        SCOPED_TRACE(name + " in " + std::to_string(c.count) + " shards");
        std::vector<std::string> folders = shards(c.folder, c.count, name);
        // The order of the folders on the command line is not the order of the rows.
        std::reverse(folders.begin(), folders.end());
        const fs::path out = root_ / ("merged-" + name + "-" + std::to_string(c.count));
        const ToolRun run = merge(folders, out);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const std::string& table : kTables)
            EXPECT_EQ(readFile(out / table), readFile(c.whole / table)) << table;
        // The manifest must match as well, not just the tables.
        EXPECT_EQ(readFile(out / "results.sha256"), readFile(c.whole / "results.sha256"));
        EXPECT_FALSE(fs::exists(out / "shard.json"));
    }
}

TEST_F(MergeCommandTest, EachShardHoldsTheRecordingsItsPathHashGivesIt) {
    // The local hash is checked first, so that a slip in it is not taken for a wrong split by the
    // tool.
    ASSERT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cULL);  // the published test value
    const int count = 3;
    const std::vector<std::string> folders = shards(mixed(), count, "mixed");
    const std::vector<std::string> whole =
        lines(readFile(root_ / "whole-mixed" / "recordings.csv"));
    std::set<std::string> seen;
    for (int k = 0; k < count; ++k) {
        const std::vector<std::string> rows =
            lines(readFile(fs::path(folders[k]) / "recordings.csv"));
        // Every shard has at least the header row; the check is fatal because rows[0] is read
        // next.
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], whole[0]);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            // folder,file,... with plain names in this folder.
            const std::string folder = rows[i].substr(0, rows[i].find(','));
            // For a row "pond,06-pygmaeus.raw,..." the folder is "pond", the file starts at 5 and
            // the next comma is at 20, so 15 characters are taken and the path is
            // pond/06-pygmaeus.raw.
            const std::size_t fileStart = folder.size() + 1;
            const std::string file =
                rows[i].substr(fileStart, rows[i].find(',', fileStart) - fileStart);
            // A file lying directly in the analyzed folder has "." as its folder, and the hash is
            // taken over the bare file name.
            const std::string path = folder == "." ? file : folder + "/" + file;
            EXPECT_EQ(fnv1a(path) % count, static_cast<std::uint64_t>(k)) << path;
            // insert reports false for a row already seen, which would mean that two shards hold
            // the same recording.
            EXPECT_TRUE(seen.insert(rows[i]).second) << path;
        }
    }
    // The header is not counted. With no row seen twice, an equal count shows that the split
    // dropped no recording.
    EXPECT_EQ(seen.size(), whole.size() - 1);
}

TEST_F(MergeCommandTest, ShardsThatDoNotMakeOneWholeAreRefusedAndNothingIsWritten) {
    const std::vector<std::string> three = shards(night(), 3, "night");
    const std::vector<std::string> seven = shards(night(), 7, "night");
    // Index 1 picks shard 1/3, which stands in for the good one between shards 0 and 2 in the
    // cases below, so a single thing is wrong in each of those merges.
    const std::string otherSettings =
        shards(night(), 3, "threshold", {"--set", "CallFinderGeneralThreshold=0.5"})[1];
    // This shard is made directly, because --sensitivity is given after `analyze` here and
    // shards() puts its extra arguments before it.
    const std::string otherSensitivity = [&] {
        const fs::path out = root_ / "sensitivity-1-of-3";
        tool({"analyze", night().string(), "--shard", "1/3", "--sensitivity", "2", "--out",
              out.string(), "--quiet"});
        return out.string();
    }();
    // The same models with one byte more in one of them.
    const fs::path models = root_ / "models";
    fs::copy(fs::path(NOCTIVOX_SOURCE_DIR) / "models", models, fs::copy_options::recursive);
    // The temporary stream closes at the end of this statement, so the added byte is on disk
    // before the analyze below reads the models.
    std::ofstream(models / "Myotis.json", std::ios::app) << "\n";
    const fs::path modelsShard = root_ / "models-shard-1-of-3";
    tool({"analyze", night().string(), "--shard", "1/3", "--models", models.string(), "--out",
          modelsShard.string(), "--quiet"});
    // The same recordings, vetted before this shard ran and not before the others.
    const fs::path revetted = root_ / "revetted";
    fs::copy(night(), revetted, fs::copy_options::recursive);
    writeFile(revetted / "noctivox-vetting.csv", kVetting);
    const std::string vettingShard = shards(revetted, 3, "revetted")[1];
    // A shard whose table was edited after it was written, and one whose results were replaced
    // by another run's (as a crash between the results and shard.json would leave them).
    const fs::path edited = root_ / "edited-1-of-3";
    // A copy is edited, since the cached shard is used by other tests.
    fs::copy(three[1], edited);
    // One added line end is enough to change the table's bytes while its rows stay the same.
    writeFile(edited / "calls.csv", readFile(edited / "calls.csv") + "\n");
    const fs::path stale = root_ / "stale-1-of-3";
    fs::copy(three[1], stale);
    // Everything but shard.json comes from shard 2, so the tables and results.sha256 fit each
    // other and only shard.json disagrees. The overwrite option is needed because copy_file
    // reports an error for a file that exists.
    for (const char* name : {"calls.csv", "recordings.csv", "parameters.tsv", "results.sha256"})
        fs::copy_file(fs::path(three[2]) / name, stale / name,
                      fs::copy_options::overwrite_existing);

    // `message` is a part of the expected standard error, not all of it.
    struct Case {
        std::string what;
        std::vector<std::string> folders;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a shard missing", {three[0], three[2]}, "shard 1/3 is missing"},
        {"a shard twice", {three[0], three[1], three[1], three[2]}, "shard 1/3 is given twice"},
        {"other settings",
         {three[0], otherSettings, three[2]},
         otherSettings + ": it was made with other settings than " + three[0] +
             " (CallFinderGeneralThreshold 0.5 against the built-in value)"},
        {"other sensitivity",
         {three[0], otherSensitivity, three[2]},
         otherSensitivity + ": it was made with other settings"},
        {"other models",
         {three[0], modelsShard.string(), three[2]},
         modelsShard.string() + ": it was made with other models"},
        {"other vetting",
         {three[0], vettingShard, three[2]},
         vettingShard + ": it was made with other rows of the folder's noctivox-vetting.csv than " +
             three[0]},
        {"another split", {three[0], seven[1], three[2]}, seven[1] + ": it is one of 7 shards"},
        {"a table changed",
         {three[0], edited.string(), three[2]},
         edited.string() + ": calls.csv has changed since the shard was written"},
        {"results of another run",
         {three[0], stale.string(), three[2]},
         stale.string() + ": its results.sha256 is missing or is not the one written with its "
                          "shard.json"},
        {"no shard",
         {three[0], (root_ / "whole").string(), three[2]},
         (root_ / "whole").string() + ": there is no shard.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The distance from the first element is the case's index, so each case has an output
        // folder of its own (refused-0, refused-1, ...). This works only while c is a reference
        // into the vector.
        const fs::path out = root_ / ("refused-" + std::to_string(&c - cases.data()));
        const ToolRun run = merge(c.folders, out);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The output folder itself must not have been created, not merely be empty.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(MergeCommandTest, RunningAShardAgainMendsWhatACrashLeft) {
    const std::vector<std::string> three = shards(night(), 3, "night");
    // Shard 1's folder as a run ended between its results and its shard.json leaves it: the
    // tables and manifest of one run, the shard.json of another (here: of shard 2's run).
    const fs::path crashed = root_ / "crashed-1-of-3";
    fs::copy(three[1], crashed);
    // Only shard.json is swapped here; the tables and the manifest remain those of shard 1.
    fs::copy_file(fs::path(three[2]) / "shard.json", crashed / "shard.json",
                  fs::copy_options::overwrite_existing);
    const fs::path out = root_ / "after-crash";
    EXPECT_EQ(merge({three[0], crashed.string(), three[2]}, out).exitCode, 1);
    EXPECT_FALSE(fs::exists(out));

    // The run goes into the same folder without clearing it first, so it has to replace the
    // shard.json that does not belong.
    const ToolRun again =
        tool({"analyze", night().string(), "--shard", "1/3", "--out", crashed.string(), "--quiet"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The same output path can be used again, as the refused merge left nothing there.
    const ToolRun run = merge({three[0], crashed.string(), three[2]}, out);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& table : kTables)
        EXPECT_EQ(readFile(out / table), readFile(root_ / "whole" / table)) << table;
}

TEST_F(MergeCommandTest, PartialMergeNamesTheMissingShardsAndKeepsTheOrder) {
    const std::vector<std::string> seven = shards(night(), 7, "night");
    const fs::path out = root_ / "partial";
    // Without --partial, three shards of seven are refused like any other gap.
    const ToolRun refused = merge({seven[0], seven[2], seven[5]}, out);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(fs::exists(out));

    // The folders are given out of order on purpose, so the row order checked below cannot come
    // from the command line.
    const ToolRun run = merge({seven[5], seven[0], seven[2]}, out, {"--partial"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Shards 0, 2 and 5 are there, which leaves 1, 3, 4 and 6 of the seven to be named.
    EXPECT_NE(run.err.find("shards 1/7, 3/7, 4/7, 6/7 are missing"), std::string::npos) << run.err;
    // The rows of the shards that are there, in the whole night's order.
    for (const std::string& table : {std::string("calls.csv"), std::string("recordings.csv")}) {
        std::set<std::string> present;
        for (const std::string& shard : {seven[0], seven[2], seven[5]}) {
            const std::vector<std::string> rows = lines(readFile(fs::path(shard) / table));
            // The header is skipped here and added once below from the whole night's table.
            present.insert(rows.begin() + 1, rows.end());
        }
        std::string expected;
        const std::vector<std::string> whole = lines(readFile(root_ / "whole" / table));
        // Going through the whole night's rows and keeping those present gives the expected order
        // without sorting anything here.
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (i == 0 || present.count(whole[i]) != 0)
                expected += whole[i] + "\n";
        }
        EXPECT_EQ(readFile(out / table), expected) << table;
        // Some rows must be missing, or the comparison above would prove nothing about a partial
        // merge.
        EXPECT_LT(lines(expected).size(), whole.size()) << table;
    }
    // A merge may write into a folder that already holds a merge's output, and one shard alone is
    // enough with --partial.
    const ToolRun check = tool({"merge", seven[0], "--out", out.string(), "--partial"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

TEST_F(MergeCommandTest, ShardOptionAndMergeUsageErrors) {
    // The values cover K equal to N, N of zero, text, a negative K, a missing slash, a third part,
    // a leading space and an N that is too large.
    for (const std::string shard :
         {"3/3", "1/0", "a/3", "-1/3", "1", "1/3/4", " 1/3", "0/1000001"}) {
        const fs::path out = root_ / "bad-shard";
        const ToolRun run =
            tool({"analyze", night().string(), "--shard", shard, "--out", out.string()});
        EXPECT_EQ(run.exitCode, 1) << shard;
        EXPECT_NE(run.err.find("--shard must be K/N"), std::string::npos) << run.err;
        // The option is refused before the output folder is created.
        EXPECT_FALSE(fs::exists(out)) << shard;
    }
    const std::vector<std::string> three = shards(night(), 3, "night");
    // First no shard folder is given, then no --out.
    EXPECT_EQ(tool({"merge", "--out", (root_ / "no-shards").string()}).exitCode, 1);
    EXPECT_EQ(tool({"merge", three[0]}).exitCode, 1);
    // The output folder is also one of the inputs. The merge must refuse it, and the shard.json
    // there must survive.
    const ToolRun intoShard = merge({three[0], three[1], three[2]}, three[1]);
    EXPECT_EQ(intoShard.exitCode, 1);
    EXPECT_TRUE(fs::exists(fs::path(three[1]) / "shard.json"));
}

}  // namespace
