// `noctivox-cli label-rows` and `tools/build-models --rows` run as a user runs them, on a small
// reference library generated here (two pipistrelles, one of them time-expanded once, and a
// disturbance recording), labelled in each of the forms the tool reads.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestModels.h"
#include "tests/audio/GuanoChunk.h"
#include "synthesis/RecordingWriter.h"

namespace noctivox::cli {
namespace {

namespace fs = std::filesystem;
using noctivox::testing::TemporaryFolder;

// A file that cannot be opened gives empty text and no failure of its own, so the caller's
// comparison has to notice it.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Single quotes switch off all shell expansion, but cannot contain a single quote. One in the word
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Paths here
// contain spaces, so each word goes through this.
std::string quoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The code starts at -1, which a program that ran to its end cannot return, as exit codes lie
// between 0 and 255.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// Runs `program` with `args` in `directory`, standard output and error caught in files there.
ToolRun run(const fs::path& directory, const std::string& program, const std::vector<std::string>& args) {
    // The change of directory comes first, so that relative arguments and the two output files
    // belong to `directory`. The next run there overwrites both files, so runs in one directory
    // must follow each other.
    std::string command = "cd " + quoted(directory.string()) + " && " + quoted(program);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " >run.out 2>run.err";
    const int status = std::system(command.c_str());
    ToolRun result;
    // The status from system() is a wait status, not an exit code, and holds a code only after a
    // normal exit.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(directory / "run.out");
    result.err = readFile(directory / "run.err");
    return result;
}

ToolRun cli(const fs::path& directory, std::vector<std::string> args) {
    // The user's own settings must not change what the tests see.
    writeFile(directory / "empty.ini", "");
    // The settings option goes before the command word, so callers pass only the command and its
    // own arguments.
    args.insert(args.begin(), {"--settings", (directory / "empty.ini").string()});
    return run(directory, NOCTIVOX_CLI_PATH, args);
}

/// A ROWS.tsv read back: each row's fields by column name.
struct Rows {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // Looks the column up by its name in the header, so tests do not depend on column positions.
    // An unknown column marks the test as failed but lets it go on with empty text. `row` must be
    // below rows.size(), which callers ensure by a loop or an assertion.
    std::string at(std::size_t row, const std::string& column) const {
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] == column)
                return rows[row][c];
        }
        ADD_FAILURE() << "no column " << column;
        return {};
    }
    /// Calls per recording and label: "Pippip/p1.wav pipistrellus" → count.
    std::map<std::string, int> counts() const {
        std::map<std::string, int> counted;
        // Recording and label are joined by one space. Recording paths may contain spaces and
        // labels do not, so a key has to be taken apart at its last space.
        for (std::size_t r = 0; r < rows.size(); ++r) ++counted[at(r, "Recording") + " " + at(r, "Leaf")];
        return counted;
    }
};

Rows readRows(const fs::path& file) {
    Rows table;
    std::istringstream in(readFile(file));
    std::string line;
    // Keeps empty fields, also at the end of a line, so that the columns stay in line with the
    // header: "a<tab><tab>b" gives "a", "" and "b", and text without a tab gives one field.
    const auto split = [](const std::string& text) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find('\t', from)) != std::string::npos; from = at + 1)
            fields.push_back(text.substr(from, at - from));
        fields.push_back(text.substr(from));
        return fields;
    };
    if (std::getline(in, line))
        table.header = split(line);
    while (std::getline(in, line)) table.rows.push_back(split(line));
    return table;
}

// One call that the synthesis put into a recording. Times are in real milliseconds, also for a
// time-expanded recording; file time is this times the expansion factor.
struct TruthRow {
    double startMs;
    double durationMs;
    std::string label;
};

std::vector<TruthRow> truthOf(const fs::path& recording) {
    std::vector<TruthRow> rows;
    std::istringstream in(readFile(synthesis::truthTablePath(recording)));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TruthRow row;
        std::string startKHz, endKHz, peakKHz;
        // Fields are read by white space, which works as long as labels are single words. The
        // three frequencies are read as text only to get past them to the label.
        fields >> row.startMs >> row.durationMs >> startKHz >> endKHz >> peakKHz >> row.label;
        rows.push_back(row);
    }
    return rows;
}

// Generates the reference library once and lets all tests use it. Tests write their own files
// beside the library, in work(); one that changes the library itself must undo this before it
// ends, because the order of tests is not fixed.
class LabelRowsTest : public ::testing::Test {
  protected:
    struct Recording {
        const char* path;  // under the library, in its species folder
        const char* label;
        // The rate written in the file, which is the real rate divided by the expansion factor.
        std::int64_t rate;
        int timeExpansion;
        std::uint64_t seed;
    };
    // Tests pick entries by index: 0 and 1 must stay pipistrellus and 3 pygmaeus. File names must
    // differ across folders too, because truth and label tables are collected in one flat folder
    // under those names. The expanded entry has 38400 Hz times 10, the same real rate of 384000 Hz
    // as the others.
    static constexpr Recording kRecordings[] = {
        {"Pipistrellus pipistrellus/p1.wav", "pipistrellus", 384000, 1, 11},
        {"Pipistrellus pipistrellus/p2.wav", "pipistrellus", 384000, 1, 12},
        {"Pipistrellus pipistrellus/p3.wav", "pipistrellus", 384000, 1, 13},
        {"Pippyg/y1.wav", "pygmaeus", 384000, 1, 21},
        {"Pippyg/y2.wav", "pygmaeus", 384000, 1, 22},
        {"Pippyg/y3-te.wav", "pygmaeus", 38400, 10, 23},
        {"noise/n1.wav", "Stoerung", 384000, 1, 8},
    };

    static void SetUpTestSuite() {
        root_ = new TemporaryFolder;
        for (const Recording& recording : kRecordings) {
            const fs::path file = library() / recording.path;
            fs::create_directories(file.parent_path());
            synthesis::SynthesisOptions options;
            options.label = recording.label;
            options.durationSeconds = 1.0;
            options.format = synthesis::RecordingFormat::Wav;
            options.sampleRate = recording.rate;
            options.timeExpansion = recording.timeExpansion;
            // A fixed seed for each recording gives it calls of its own that are the same on each
            // run.
            options.seed = recording.seed;
            options.snrDb = 30.0;
            std::string error;
            // The truth table is written along with the recording, and the loop below relies on
            // finding it.
            ASSERT_TRUE(synthesis::synthesizeToFile(options, file, error)) << error;
        }
        // The truth tables are no label source of the tool's: out of the library with them.
        fs::create_directories(root_->path() / "truth");
        for (const Recording& recording : kRecordings) {
            const fs::path truth = synthesis::truthTablePath(library() / recording.path);
            // Only the file name is kept, so the species folder is lost; the tests find a table
            // again by that name.
            fs::rename(truth, root_->path() / "truth" / truth.filename());
        }
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static fs::path library() { return root_->path() / "library"; }
    static fs::path work() { return root_->path(); }
    static std::vector<TruthRow> truth(const Recording& recording) {
        // The table's name is derived from the recording's by truthTablePath, so the path passed
        // here names a recording that does not exist in "truth"; only its table does.
        return truthOf(root_->path() / "truth" / fs::path(recording.path).filename());
    }

    /// A CSV label table of every true call, real time, with `name` for each label.
    static std::string truthCsv(const std::map<std::string, std::string>& names) {
        std::string text = "file,start_ms,end_ms,label\n";
        for (const Recording& recording : kRecordings) {
            for (const TruthRow& row : truth(recording)) {
                // Times are written without the expansion factor, in contrast to the tables in
                // file time. An expanded recording's call at 200 ms stands here as 200, not as
                // 2000. A label missing from `names` throws and fails the test.
                text += std::string(recording.path) + "," + std::to_string(row.startMs) + "," +
                        std::to_string(row.startMs + row.durationMs) + "," +
                        names.at(row.label) + "\n";
            }
        }
        return text;
    }

    static TemporaryFolder* root_;
};

TemporaryFolder* LabelRowsTest::root_ = nullptr;

// Labels from the folder names serve as the reference, and each other source is then measured
// against it. All runs use the same library and the same sensitivities, so the calls found are the
// same and only the labelling can differ.
TEST_F(LabelRowsTest, EachLabelSourceLabelsTheRightRows) {
    // What the folder names say, the reference: every recording with calls, all of its calls.
    const ToolRun byFolders = cli(work(), {"label-rows", library().string(), "--labels", "folders",
                                       "--out", "folders.tsv", "--sensitivity", "1,auto"});
    ASSERT_EQ(byFolders.exitCode, 0) << byFolders.err;
    const Rows reference = readRows(work() / "folders.tsv");
    ASSERT_GE(reference.header.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(reference.header.begin(), reference.header.begin() + 5),
              (std::vector<std::string>{"Leaf", "Recording", "Sensitivity", "Pass", "Dur"}));
    const std::map<std::string, int> expected = reference.counts();
    std::set<std::string> recordingsWithCalls;
    for (std::size_t r = 0; r < reference.rows.size(); ++r) {
        recordingsWithCalls.insert(reference.at(r, "Recording"));
        // A pass is one search of one recording at one sensitivity, such as "noise/n1.wav@1". Rows
        // of two passes over the same recording can thus be told apart.
        EXPECT_EQ(reference.at(r, "Pass"),
                  reference.at(r, "Recording") + "@" + reference.at(r, "Sensitivity"));
        // The column holds a number even where "auto" was asked for; for these recordings that is
        // 1 or 3.
        EXPECT_TRUE(reference.at(r, "Sensitivity") == "1" || reference.at(r, "Sensitivity") == "3");
    }
    // One recording from each species folder, the time-expanded one included, must have produced
    // rows. Otherwise the comparisons below could agree on too little.
    for (const char* needed : {"Pipistrellus pipistrellus/p1.wav", "Pippyg/y3-te.wav", "noise/n1.wav"})
        EXPECT_EQ(recordingsWithCalls.count(needed), 1u) << needed;
    for (const auto& [key, count] : expected) {
        // Split at the last space, as the folder name has one too: "Pipistrellus
        // pipistrellus/p1.wav pipistrellus" gives the label "pipistrellus" and leaves the path
        // whole.
        const std::string label = key.substr(key.rfind(' ') + 1);
        const std::string recording = key.substr(0, key.rfind(' '));
        const char* folder = label == "pipistrellus" ? "Pipistrellus pipistrellus/"
                             : label == "pygmaeus"   ? "Pippyg/"
                                                     : "noise/";
        EXPECT_EQ(recording.rfind(folder, 0), 0u) << key;
    }

    // The same calls through the other sources, every call of the truth annotated.
    writeFile(work() / "intervals.csv",
              truthCsv({{"pipistrellus", "Pipistrellus pipistrellus"},
                        {"pygmaeus", "PIPPYG"},
                        {"Stoerung", "insects"}}));
    // A table without times labels whole recordings. It uses the labels of the synthesis as they
    // are, while the interval table above spells them as a full species name, an upper-case short
    // form and an English word.
    std::string whole = "file,label\n";
    for (const Recording& recording : kRecordings)
        whole += std::string(recording.path) + "," + recording.label + "\n";
    writeFile(work() / "recordings.csv", whole);
    // Audacity and Raven tables beside their recordings, named after them, in file time: the
    // time-expanded one's times ten times as long and its frequencies a tenth.
    fs::create_directories(work() / "tables");
    for (const Recording& recording : kRecordings) {
        const std::string stem = fs::path(recording.path).stem().string();
        std::ostringstream audacity;
        std::ostringstream raven;
        raven << "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh "
                 "Freq (Hz)\tSpecies\n";
        int selection = 0;
        for (const TruthRow& row : truth(recording)) {
            // Converts real milliseconds to seconds in the file. With a factor of 10, a call at
            // 200 ms begins at 200 * 10 / 1000 = 2 s; with a factor of 1 it begins at 0.2 s.
            const double te = recording.timeExpansion;
            const double begin = row.startMs * te / 1000.0;
            const double end = (row.startMs + row.durationMs) * te / 1000.0;
            // The streams print six significant digits, so these times can differ slightly from
            // those in the CSV table. The rows must come out identical all the same.
            audacity << begin << "\t" << end << "\t" << row.label << "\n";
            ++selection;
            // Each selection appears once for each view, under the same number. Counting it twice,
            // or reading the views as two calls, must not change the rows.
            for (const char* view : {"Waveform 1", "Spectrogram 1"}) {
                raven << selection << "\t" << view << "\t1\t" << begin << "\t" << end << "\t"
                      << 1000.0 / te << "\t" << 150000.0 / te << "\t" << row.label << "\n";
            }
        }
        writeFile(work() / "tables" / (stem + ".txt"), audacity.str());
        writeFile(work() / "tables" / (stem + ".Table.1.selections.txt"), raven.str());
    }
    // Audacity tables are passed one by one, each with its own --labels, whereas the Raven tables
    // are found through their folder. Both kinds lie in the same folder, and their file names tell
    // them apart.
    std::vector<std::string> audacityArgs = {"label-rows", library().string()};
    for (const Recording& recording : kRecordings) {
        audacityArgs.push_back("--labels");
        audacityArgs.push_back((work() / "tables" / (fs::path(recording.path).stem().string() + ".txt")).string());
    }

    // A label for each whole recording gives what the folder names give. Labelled stretches
    // give the same calls whichever tool wrote them (Raven's and Audacity's in file time), each
    // with its recording's label, less the detections outside every true call.
    struct Source {
        const char* name;
        std::vector<std::string> args;
        // True when the source labels stretches of time, so that detections outside them are
        // dropped; false when it labels whole recordings.
        bool stretches;
    };
    const Source sources[] = {
        {"CSV recordings", {"label-rows", library().string(), "--labels", "recordings.csv"}, false},
        {"CSV intervals", {"label-rows", library().string(), "--labels", "intervals.csv"}, true},
        {"Raven tables",
         {"label-rows", library().string(), "--labels", (work() / "tables").string(),
          "--label-column", "Species"},
         true},
        {"Audacity tracks", audacityArgs, true},
    };
    std::string firstStretches;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        std::vector<std::string> args = source.args;
        // All sources write to the same file, so its content has to be read before the next source
        // runs.
        for (const char* extra : {"--out", "other.tsv", "--sensitivity", "1,auto"}) args.push_back(extra);
        const ToolRun result = cli(work(), args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string text = readFile(work() / "other.tsv");
        if (!source.stretches) {
            // Whole-recording labels drop nothing, so the output must match the reference byte for
            // byte, including the order of rows.
            EXPECT_TRUE(text == readFile(work() / "folders.tsv"));
            continue;
        }
        // The first source with stretches, the CSV intervals, is checked against the reference and
        // then becomes the measure for the others. The order of `sources` therefore matters.
        if (firstStretches.empty()) {
            firstStretches = text;
            int total = 0;
            int kept = 0;
            for (const auto& [key, count] : readRows(work() / "other.tsv").counts()) {
                ASSERT_EQ(expected.count(key), 1u) << key;
                // Dropping may only take calls away: no recording and label may appear that the
                // folders did not give, and no count may grow.
                EXPECT_LE(count, expected.at(key)) << key;
                kept += count;
            }
            for (const auto& [key, count] : expected) total += count;
            // At least three quarters of the reference calls must survive, in whole numbers: of 50
            // calls, 50 * 3 / 4 = 37 are enough. This catches a fault in the time conversion,
            // which would match few calls yet pass the upper limit.
            EXPECT_GE(kept, total * 3 / 4) << kept << " of " << total;
        } else {
            EXPECT_TRUE(text == firstStretches);
        }
    }

    // GUANO: the metadata of one recording of each label, the others unlabelled.
    const fs::path guano = work() / "guano";
    fs::remove_all(guano);
    fs::create_directories(guano);
    const auto withGuano = test::withGuanoChunk;
    // The two labelled copies come from different species and write the name in different forms,
    // short and full. The third copy has no metadata chunk.
    writeFile(guano / "a.wav", withGuano(readFile(library() / kRecordings[0].path),
                                         "GUANO|Version: 1.0\nSpecies Manual ID: Pippip\n"));
    writeFile(guano / "b.wav", withGuano(readFile(library() / kRecordings[3].path),
                                         "GUANO|Version: 1.0\nSpecies Manual ID: Pipistrellus pygmaeus\n"));
    writeFile(guano / "c.wav", readFile(library() / kRecordings[1].path));
    const ToolRun byGuano = cli(work(), {"label-rows", guano.string(), "--labels", "guano", "--out",
                                     "guano.tsv", "--sensitivity", "1,auto"});
    ASSERT_EQ(byGuano.exitCode, 0) << byGuano.err;
    // A recording without a label is counted in the message and skipped; it does not make the
    // command fail.
    EXPECT_NE(byGuano.err.find("2 labelled recordings (1 without a label)"), std::string::npos)
        << byGuano.err;
    std::map<std::string, int> guanoExpected;
    // The copies contain the same audio as their originals, so their counts are taken from the
    // reference and filed under the new names. The space after the path makes the prefix end
    // exactly at the file name.
    for (const auto& [key, count] : expected) {
        if (key.rfind(std::string(kRecordings[0].path) + " ", 0) == 0)
            guanoExpected["a.wav pipistrellus"] = count;
        if (key.rfind(std::string(kRecordings[3].path) + " ", 0) == 0)
            guanoExpected["b.wav pygmaeus"] = count;
    }
    // The maps must be equal as a whole, which also shows that the unlabelled c.wav gave no rows.
    EXPECT_EQ(readRows(work() / "guano.tsv").counts(), guanoExpected);
}

// Annotates a single recording by hand to test two rules: the annotation with the greater overlap
// gives the label, and a call that meets no annotation is left out.
TEST_F(LabelRowsTest, OverlapsDecideAndCallsOutsideEveryAnnotationAreDropped) {
    const Recording& recording = kRecordings[0];
    const std::vector<TruthRow> calls = truth(recording);
    // The cases below need a first call with two labels, a second without any, and at least one
    // more after them.
    ASSERT_GE(calls.size(), 3u);
    // The first call: a short "pygmaeus" stretch over its start, a longer "pipistrellus" one
    // over the rest. The second call is in no annotation. The others: "Stoerung".
    std::string text = "file,start_ms,end_ms,label\n";
    const auto line = [&](double from, double to, const char* label) {
        text += std::string(recording.path) + "," + std::to_string(from) + "," +
                std::to_string(to) + "," + label + "\n";
    };
    // This stretch lasts 6 ms but covers only the first millisecond of the call. For a call of 8
    // ms the next stretch covers the other 7 ms and has to win, although it comes later in the
    // table.
    line(calls[0].startMs - 5, calls[0].startMs + 1, "pygmaeus");
    line(calls[0].startMs + 1, calls[0].startMs + calls[0].durationMs + 5, "pipistrellus");
    // Starts at 2, which leaves calls[1] without an annotation. The margin of 1 ms on both sides
    // lets a detection that starts a little early or late still fall into its stretch.
    for (std::size_t k = 2; k < calls.size(); ++k)
        line(calls[k].startMs - 1, calls[k].startMs + calls[k].durationMs + 1, "noise");
    writeFile(work() / "overlaps.csv", text);
    // A single sensitivity means a single pass, so a detected call is not repeated by a second
    // search and row 0 can stand for the first call.
    const ToolRun result = cli(work(), {"label-rows", library().string(), "--labels", "overlaps.csv",
                                    "--out", "overlaps.tsv", "--sensitivity", "1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Rows rows = readRows(work() / "overlaps.tsv");
    ASSERT_FALSE(rows.rows.empty());
    EXPECT_EQ(rows.at(0, "Leaf"), "pipistrellus");
    const double secondStart = calls[1].startMs;
    int dropped = 0;
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
        const double start = std::stod(rows.at(r, "Start"));
        // Detected starts may lie slightly before the true one, so the window opens 2 ms early. It
        // closes where the second call ends.
        EXPECT_FALSE(start > secondStart - 2 && start < secondStart + calls[1].durationMs)
            << "a call outside every annotation was kept at " << start;
        if (r > 0) {
            // Past the first row only the calls annotated as "noise" remain, and that word is
            // written as the label "Stoerung".
            EXPECT_EQ(rows.at(r, "Leaf"), "Stoerung");
        }
    }
    // Every detection of the second call is counted as dropped.
    const std::size_t at = result.err.find("detections outside every annotation dropped");
    ASSERT_NE(at, std::string::npos) << result.err;
    // The count stands just before the phrase, after a comma. From ", 4 detections outside every
    // annotation dropped" the search backwards finds the comma, adding 2 skips it and the space,
    // and stoi reads 4 and stops at the next blank.
    const std::size_t number = result.err.rfind(", ", at);
    dropped = std::stoi(result.err.substr(number + 2));
    EXPECT_GE(dropped, 1) << result.err;
}

// A single bad label or path must stop the whole run with status 1, before the output file comes
// into being.
TEST_F(LabelRowsTest, UnknownLabelsAndMissingRecordingsWriteNothing) {
    fs::create_directories(work() / "refusals");
    struct Case {
        const char* what;
        std::string labels;  // file content, or a source word
        const char* message;
    };
    const Case cases[] = {
        {"unknown label in a table", "file,label\nPippyg/y1.wav,Pippyg\nnoise/n1.wav,Fledermaus\n",
         "bad.csv:3: unknown label \"Fledermaus\""},
        {"missing recording", "file,start_ms,end_ms,label\nPippyg/y9.wav,1,2,Pippyg\n",
         "bad.csv:2: no recording \"Pippyg/y9.wav\" under"},
        {"unknown folder name", "folders", "(folder name): unknown label \"unsorted\""},
    };
    // Only the "folders" case reads this folder's name, but the folder is present during the other
    // cases too.
    fs::create_directories(library() / "unsorted");
    fs::copy_file(library() / kRecordings[0].path, library() / "unsorted" / "u.wav",
                  fs::copy_options::overwrite_existing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is either the word "folders", which goes to the tool as it stands, or the
        // content of a table that is first written to bad.csv. Each case replaces the table of the
        // one before.
        std::string source = c.labels;
        if (source != "folders") {
            writeFile(work() / "refusals" / "bad.csv", c.labels);
            source = (work() / "refusals" / "bad.csv").string();
        }
        const ToolRun result = cli(work() / "refusals",
                               {"label-rows", library().string(), "--labels", source, "--out",
                                "rows.tsv"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("nothing was written"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(work() / "refusals" / "rows.tsv"));
    }
    // Left in place, the folder would make the other tests that label by folder name fail on the
    // unknown label.
    fs::remove_all(library() / "unsorted");
}

// Takes the whole route: label the library, train models from the rows, then identify recordings
// that were not in the training data.
TEST_F(LabelRowsTest, ModelsBuiltFromRowsNameTheLibrarysSpecies) {
    // Rows of both sensitivities go into one table, so a recording can contribute several passes.
    // The README check below expects the folds to be made by recording, which keeps passes of one
    // recording together.
    const ToolRun rows = cli(work(), {"label-rows", library().string(), "--labels", "folders", "--out",
                                  "train.tsv", "--sensitivity", "1,2"});
    ASSERT_EQ(rows.exitCode, 0) << rows.err;
    const ToolRun built = run(work(), NOCTIVOX_BUILD_MODELS_PATH,
                          {"--cli", NOCTIVOX_CLI_PATH, "--rows", "train.tsv", "--out", "built",
                           "--work", "built-work", "--rounds", "4", "--depth", "3", "--threads", "1",
                           "--jobs", "2"});
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    for (const char* model : {"GeneraWithBad", "GeneraWithBad2024", "Pipistrellus", "Pipistrellus2024"})
        EXPECT_TRUE(fs::exists(work() / "built" / (std::string(model) + ".json"))) << model;
    // The library has no Myotis recordings, so that model must be absent, and the README has to
    // say that it was not trained.
    EXPECT_FALSE(fs::exists(work() / "built" / "Myotis.json"));
    const std::string readme = readFile(work() / "built" / "README.md");
    // The 3 agrees with the three pygmaeus recordings in the library, the time-expanded one
    // included.
    EXPECT_NE(readme.find("| pygmaeus | 3 |"), std::string::npos) << readme;
    EXPECT_NE(readme.find("5-fold cross-validation by Recording"), std::string::npos) << readme;
    EXPECT_NE(readme.find("`Myotis`: not trained"), std::string::npos) << readme;

    // New recordings of both species, named by both generations.
    for (const auto& [label, seed] : {std::pair{"pipistrellus", 91}, std::pair{"pygmaeus", 92}}) {
        SCOPED_TRACE(label);
        synthesis::SynthesisOptions options;
        options.label = label;
        options.durationSeconds = 1.0;
        options.format = synthesis::RecordingFormat::Wav;
        options.sampleRate = 384000;
        // Seeds 91 and 92 do not occur in the library, so these are not copies of recordings the
        // models have seen.
        options.seed = static_cast<std::uint64_t>(seed);
        const fs::path file = work() / (std::string(label) + "-new.wav");
        std::string error;
        ASSERT_TRUE(synthesis::synthesizeToFile(options, file, error)) << error;
        const ToolRun identified = cli(work(), {"identify", file.string(), "--models",
                                            (work() / "built").string(), "--format", "tsv"});
        ASSERT_EQ(identified.exitCode, 0) << identified.err;
        // The table arrives on standard output, while readRows takes a file, so the text goes
        // through a file that the second species overwrites.
        const Rows table = [&] {
            writeFile(work() / "identified.tsv", identified.out);
            return readRows(work() / "identified.tsv");
        }();
        ASSERT_FALSE(table.rows.empty());
        // The summary must begin with the expected label; the space after it rules out a longer
        // name that merely starts the same way.
        EXPECT_EQ(table.at(0, "summaryLine").rfind(std::string(label) + " ", 0), 0u)
            << table.at(0, "summaryLine");
        EXPECT_EQ(table.at(0, "classic.genus"), "Pipistrellus");
    }
}

}  // namespace
}  // namespace noctivox::cli
