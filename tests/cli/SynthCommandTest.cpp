/*
 * Runs the synth command inside the test process and checks its exit status, its two output texts
 * and the files it leaves behind. Each test works in a fresh folder, which lets the refusal tests
 * compare the folder's whole contents and not just the file asked for. Accepted commands are
 * checked by file size, by the truth table written beside the recording and by fragments of the
 * printed report. Refused ones must exit with 1, print nothing on standard output and leave the
 * folder as it was.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "InProcessCommand.h"
#include "cli/Commands.h"
#include "settings/MemorySettingsStore.h"
#include "synthesis/SynthesisLabels.h"

namespace noctivox::cli {
namespace {

using testing::Outcome;

// No shell lies between, so each argument arrives exactly as written, including empty ones and
// those with spaces.
Outcome runSynthWith(std::vector<std::string> args) {
    return testing::runInProcess(runSynth, std::move(args));
}

class SynthCommandTest : public ::testing::Test {
  protected:
    // The random number in the name keeps test processes running at the same time out of each
    // other's folders.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("noctivox-synth-command-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    // Binary mode keeps the bytes unchanged for comparison; a missing file reads as an empty
    // string.
    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_;
};

TEST_F(SynthCommandTest, AcceptsEveryLabelExactlyAsWritten) {
    // The loop goes over the library's own table, so a label added there is tested without a
    // change here.
    for (const synthesis::SynthesisLabel& label : synthesis::synthesisLabels()) {
        const std::string name(label.name);
        const std::string file = path(name + ".raw");
        const Outcome outcome =
            runSynthWith({"--species", name, "--out", file, "--duration", "0.3"});
        ASSERT_EQ(outcome.status, 0) << name << ": " << outcome.err;
        EXPECT_TRUE(outcome.err.empty()) << outcome.err;
        EXPECT_NE(outcome.out.find("\"label\": \"" + name + "\""), std::string::npos)
            << outcome.out;
        // 0.3 s at the default 500 kHz is 150000 samples of two bytes each, 300000 bytes in all.
        EXPECT_EQ(std::filesystem::file_size(file), 2u * 150000u) << name;
        // The truth table's name is the whole recording name with a suffix, so x.raw gets
        // x.raw.truth.tsv.
        const std::string truth = readFile(file + ".truth.tsv");
        ASSERT_EQ(truth.rfind("start_ms\tduration_ms\tstart_khz\tend_khz\tpeak_khz\tlabel\n", 0),
                  0u);
        // The header accounts for one line break, so a second one means at least one call was
        // written.
        EXPECT_GT(std::count(truth.begin(), truth.end(), '\n'), 1) << name << " has no calls";
    }
}

TEST_F(SynthCommandTest, ListsTheLabels) {
    const Outcome outcome = runSynthWith({"--species", "list"});
    ASSERT_EQ(outcome.status, 0);
    for (const synthesis::SynthesisLabel& label : synthesis::synthesisLabels()) {
        // The line break put in front lets the first line match like the others, and the tab ends
        // the name, so a label that merely begins a longer one is not taken for it.
        EXPECT_NE(("\n" + outcome.out).find("\n" + std::string(label.name) + "\t"),
                  std::string::npos)
            << label.name;
    }
}

TEST_F(SynthCommandTest, DefaultsAndTimeExpandedWav) {
    // Defaults: raw at 500 kHz, 2 s, seed 1, a field pass at the edge with company by chance;
    // the same command gives the same bytes.
    const Outcome field = runSynthWith({"--species", "nathusii", "--out", path("a.raw")});
    ASSERT_EQ(field.status, 0) << field.err;
    // Spells out the seed, situation, extras and format that the first command left to their
    // defaults; a changed default would show as differing bytes.
    ASSERT_EQ(runSynthWith({"--species", "nathusii", "--out", path("b.raw"), "--seed", "1",
                            "--situation", "edge", "--extras", "auto", "--format", "raw"})
                  .status,
              0);
    // 2 s at 500 kHz with two bytes a sample. Checking this first also means the comparison below
    // cannot pass on two empty recordings.
    EXPECT_EQ(std::filesystem::file_size(path("a.raw")), 2000000u);
    EXPECT_EQ(readFile(path("a.raw")), readFile(path("b.raw")));
    EXPECT_EQ(readFile(path("a.raw.truth.tsv")), readFile(path("b.raw.truth.tsv")));
    EXPECT_NE(field.out.find("\"field\": {"), std::string::npos) << field.out;
    // The signal-to-noise figure belongs to the plain recording alone, so a field pass must not
    // report one.
    EXPECT_EQ(field.out.find("snrDb"), std::string::npos) << field.out;
    // --snr gives the plain recording instead, and says so.
    const Outcome plain =
        runSynthWith({"--species", "nathusii", "--out", path("c.raw"), "--snr", "30"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("\"snrDb\": 30"), std::string::npos) << plain.out;
    EXPECT_NE(readFile(path("a.raw")), readFile(path("c.raw")));
    // A field pass told its conditions follows them: the closest distance goes into the report.
    const Outcome told = runSynthWith({"--species", "nathusii", "--out", path("d.raw"),
                                       "--distance", "3.5", "--temperature", "12", "--humidity",
                                       "80", "--noise-floor", "-70", "--full-scale", "110",
                                       "--extras", "none"});
    ASSERT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("\"closestDistanceM\": 3.5"), std::string::npos) << told.out;
    EXPECT_NE(told.out.find("\"noiseFloorDbfs\": -70"), std::string::npos) << told.out;
    EXPECT_NE(told.out.find("\"extras\": []"), std::string::npos) << told.out;

    // A .wav name writes WAV; with time expansion 10 the default rate is 44100 Hz and the file
    // holds 2 s of real time at 441 kHz.
    const Outcome outcome =
        runSynthWith({"--species", "nathusii", "--out", path("te.wav"), "--time-expansion", "10"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // libsndfile wants the format field zero when a file is opened for reading, except for
    // headerless data.
    SF_INFO info{};
    SNDFILE* sound = sf_open(path("te.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    // 2 s of real time at 441000 samples a second; played at the 44100 Hz in the header, the file
    // lasts 20 s.
    EXPECT_EQ(info.frames, 882000);
    sf_close(sound);
    EXPECT_NE(outcome.out.find("\"timeExpansion\": 10"), std::string::npos) << outcome.out;
}

TEST_F(SynthCommandTest, RefusesBadArgumentsWithExitOne) {
    const std::string raw = path("bad.raw");
    const std::string wav = path("bad.wav");
    // Each row is meant to fail for one reason: a missing or inexact label, a format at odds with
    // the file name, options that exclude each other, or a number that is malformed or out of
    // range. The seed 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit
    // integer holds.
    const std::vector<std::vector<std::string>> refused = {
        {"--out", raw},
        {"--species", "pipistrellus"},
        {"--species", "pipistrellus", "--out", ""},
        {"--species", "Pipistrellus pipistrellus", "--out", raw},
        {"--species", "MYOTIS", "--out", raw},
        {"--species", "kuhlii", "--out", raw},
        {"--species", "noctula", "--out", raw, "--format", "mp3"},
        {"--species", "noctula", "--out", wav, "--format", "raw"},
        {"--species", "noctula", "--out", raw, "--format", "wav"},
        {"--species", "noctula", "--out", raw, "--rate", "384000"},
        {"--species", "noctula", "--out", raw, "--rate", "fast"},
        {"--species", "noctula", "--out", raw, "--rate", "-44100"},
        {"--species", "noctula", "--out", raw, "--snr", "20", "--distance", "5"},
        {"--species", "noctula", "--out", raw, "--distance", "0"},
        {"--species", "noctula", "--out", raw, "--humidity", "120"},
        {"--species", "noctula", "--out", raw, "--noise-floor", "loud"},
        {"--species", "noctula", "--out", raw, "--extras", "some"},
        {"--species", "noctula", "--out", raw, "--time-expansion", "10"},
        {"--species", "noctula", "--out", wav, "--time-expansion", "5"},
        {"--species", "noctula", "--out", wav, "--time-expansion", "10", "--rate", "250000"},
        {"--species", "noctula", "--out", wav, "--rate", "44100"},
        {"--species", "noctula", "--out", raw, "--duration", "0"},
        {"--species", "noctula", "--out", raw, "--duration", "-2"},
        {"--species", "noctula", "--out", raw, "--duration", "2s"},
        {"--species", "noctula", "--out", raw, "--duration", "1000"},
        {"--species", "noctula", "--out", raw, "--situation", "forest"},
        {"--species", "noctula", "--out", raw, "--situation", "any"},
        {"--species", "noctula", "--out", raw, "--snr", "nan"},
        {"--species", "noctula", "--out", raw, "--snr", "loud"},
        {"--species", "noctula", "--out", raw, "--seed", "-1"},
        {"--species", "noctula", "--out", raw, "--seed", "1.5"},
        {"--species", "noctula", "--out", raw, "--seed", "18446744073709551616"},
        {"--species", "noctula", "--out", raw, "--colour", "red"},
        {"--species", "noctula", "--out", raw, "extra"},
        {"--species", "noctula", "--out", raw, "--seed"},
        {"--species", "noctula", "--out", path("missing/folder/x.raw")},
    };
    for (const auto& args : refused) {
        std::string shown;
        for (const std::string& arg : args) shown += arg + " ";
        const Outcome outcome = runSynthWith(args);
        EXPECT_EQ(outcome.status, 1) << shown;
        // rfind with position 0 tests only the beginning, so the message has to open with the
        // command's name.
        EXPECT_EQ(outcome.err.rfind("noctivox-cli synth: ", 0), 0u) << shown << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << shown;
    }
    // Checked once after the loop: the folder started empty, so one file left by one of the
    // commands is enough to fail.
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "a refused command wrote a file";
}

// The recording and its truth table replace only regular files: a named pipe (standing for any
// device node) or a link in the place of either is left as it is, and nothing is written.
TEST_F(SynthCommandTest, RefusesToReplaceAnythingButARegularFile) {
    namespace fs = std::filesystem;
    // Both links point here, so writing through either would change this text.
    const fs::path target = folder_ / "mine.txt";
    std::ofstream(target) << "mine\n";
    // The first two names are themselves blocked; for the last two only the truth table's place is
    // taken, so the recording must not be written before that is noticed.
    const std::vector<std::string> recordings = {"pipe.raw", "link.raw", "a.raw", "b.raw"};
    // Opening a pipe for writing waits for a reader, and there is none here: a command that simply
    // opened its output would hang instead of failing.
    ASSERT_EQ(::mkfifo(path("pipe.raw").c_str(), 0644), 0);
    fs::create_symlink(target, path("link.raw"));
    ASSERT_EQ(::mkfifo(path("a.raw.truth.tsv").c_str(), 0644), 0);
    fs::create_symlink(target, path("b.raw.truth.tsv"));
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(folder_)) before.push_back(entry.path());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(before.begin(), before.end());

    for (const std::string& name : recordings) {
        const Outcome outcome = runSynthWith({"--species", "noctula", "--out", path(name)});
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_NE(outcome.err.find("cannot replace"), std::string::npos) << name << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << name;
    }
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(folder_)) after.push_back(entry.path());
    std::sort(after.begin(), after.end());
    // Equal lists also rule out leftover temporary files and an a.raw or b.raw written without its
    // table.
    EXPECT_EQ(after, before);
    // symlink_status looks at the entry itself and does not follow links; the name alone would not
    // show that a pipe had been replaced by a regular file.
    EXPECT_EQ(fs::symlink_status(path("pipe.raw")).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::symlink_status(path("a.raw.truth.tsv")).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(path("link.raw")));
    EXPECT_TRUE(fs::is_symlink(path("b.raw.truth.tsv")));
    // The links could survive while their target was overwritten, so its text is checked as well.
    EXPECT_EQ(readFile(target.string()), "mine\n");
}

}  // namespace
}  // namespace noctivox::cli
