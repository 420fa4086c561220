/*
 * Drives the built command-line tool as a user would: each test writes small recordings into a
 * temporary folder, runs `header` or `samples` on them through the shell, and checks the exit
 * status, the JSON on standard output and the messages on standard error. The fixture owns the
 * folder, which also holds the empty settings file and the two files that capture the output.
 * Expected numbers follow from the bytes written, so a change of recording and a change of
 * expectation belong together.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "AudioTestFiles.h"

namespace noctivox {
namespace {

using test::Bytes;

// The status is the tool's exit code, or -1 when it did not exit by itself, for instance when a
// signal ended it.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Keeps spaces and shell characters in a path literal; the text itself must not contain a single
// quote.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs the command-line tool against an empty settings file (never the user's store).
class AudioCommandsTest : public ::testing::Test {
  protected:
    // The folder is a member, so it already exists when this body writes the settings file into
    // it.
    AudioCommandsTest() { test::writeBytes(dir / "empty.ini", {}); }

    // The arguments reach the shell unquoted so that it splits them into words; paths among them
    // must therefore come from file(). They follow the --settings option, which lets a test put
    // --set options before the command's name.
    ToolRun run(const std::string& arguments) {
        const std::string command = quoted(NOCTIVOX_CLI_PATH) + " --settings " +
                                    quoted((dir / "empty.ini").string()) + " " + arguments + " >" +
                                    quoted((dir / "out").string()) + " 2>" +
                                    quoted((dir / "err").string());
        const int raw = std::system(command.c_str());
        // Both captures are read at once because the next run overwrites the same two files.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
    }
    std::string file(const std::string& name) { return quoted((dir / name).string()); }

    test::TempDir dir;
};

TEST_F(AudioCommandsTest, HeaderPrintsTheEightFieldsWithTheKindAsText) {
    // 1001 bytes hold 500 whole 16-bit samples; the odd last byte does not count.
    test::writeBytes(dir / "rec.raw", Bytes(1001, 0));
    const ToolRun raw = run("header " + file("rec.raw"));
    ASSERT_EQ(raw.status, 0) << raw.err;
    const auto json = nlohmann::json::parse(raw.out);
    EXPECT_EQ(json, nlohmann::json::parse(R"({"samplerate": 500000, "channelCount": 1,
        "sampleCount": 500, "soundStartSample": 0, "sampleFormat": "Sample16bitLE",
        "fileType": "fledra_raw", "audioFormatDescription": null, "timeExpansion": 1})"));

    // A stereo 24-bit frame takes 2 × 3 = 6 bytes, so 60 bytes are the 10 frames expected below.
    test::writeSndfileRaw(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, Bytes(60, 0));
    const ToolRun wav = run("header " + file("s.wav"));
    ASSERT_EQ(wav.status, 0) << wav.err;
    const auto header = nlohmann::json::parse(wav.out);
    EXPECT_EQ(header["fileType"], "windows_wave");
    EXPECT_EQ(header["sampleCount"], 10);
    EXPECT_EQ(header["timeExpansion"], 10);
    EXPECT_EQ(header["audioFormatDescription"]["bitsPerChannel"], 24);
    EXPECT_EQ(header["audioFormatDescription"]["channelsPerFrame"], 2);
    EXPECT_EQ(header["audioFormatDescription"]["sampleRate"], 44100.0);
}

TEST_F(AudioCommandsTest, HeaderOfAnUnreadableFileIsOnlyAMessage) {
    // One file exists but holds no audio, the other does not exist; both must end the same way,
    // with the file's name in the message.
    test::writeBytes(dir / "notes.wav", Bytes{'n', 'o', 'p', 'e'});
    for (const char* name : {"notes.wav", "missing.wav"}) {
        const ToolRun result = run("header " + file(name));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
    }
}

TEST_F(AudioCommandsTest, SamplesPrintsTheLoadedRangeAsShortestFloats) {
    // Little-endian pairs: 0x8000 is -32768, 0x7FFF is 32767 and 0x0001 is 1, each divided by
    // 32768 on loading.
    test::writeBytes(dir / "three.raw", Bytes{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00});
    const ToolRun all = run("samples " + file("three.raw"));
    ASSERT_EQ(all.status, 0) << all.err;
    // Looked for in the raw text, since parsing would hide surplus digits: 32767/32768 is
    // 0.999969482..., and the comma right after 0.9999695 shows that nothing more was printed.
    EXPECT_NE(all.out.find("0.9999695,"), std::string::npos) << all.out;
    const auto json = nlohmann::json::parse(all.out);
    EXPECT_EQ(json["sampleCount"], 3);
    EXPECT_EQ(json["total"], 3);
    ASSERT_EQ(json["samples"].size(), 3u);
    EXPECT_EQ(json["samples"][0].get<float>(), -1.0f);
    EXPECT_EQ(json["samples"][1].get<float>(), 32767.0f / 32768.0f);
    EXPECT_EQ(json["samples"][2].get<float>(), 1.0f / 32768.0f);

    const ToolRun part = run("samples " + file("three.raw") + " --start 1 --count 1");
    EXPECT_EQ(nlohmann::json::parse(part.out)["samples"], nlohmann::json::parse("[0.9999695]"));
    // A start behind the last sample is an empty range, not an error. This also covers the
    // `--start=7` spelling.
    const ToolRun past = run("samples " + file("three.raw") + " --start=7");
    EXPECT_EQ(past.status, 0);
    EXPECT_EQ(nlohmann::json::parse(past.out)["samples"], nlohmann::json::array());
}

TEST_F(AudioCommandsTest, SamplesAreFilteredAndAlertsGoToStandardError) {
    // The impulse is -1.0 followed by zeros. A cutoff of 125 is a quarter of the raw file's rate
    // (500 kHz), where a second-order lowpass with Q 0.5 has the weights 0.25, 0.5, 0.25 and no
    // feedback, hence the exact values below.
    test::writeBytes(dir / "impulse.raw", test::samples16({-32768, 0, 0, 0, 0}));
    const ToolRun low =
        run("--set FilterFilesLowpassBeforeCallFinding=true --set FilterLowpassCutoff=125 "
            "--set FilterLowpassQ=0.5 samples " +
            file("impulse.raw"));
    ASSERT_EQ(low.status, 0) << low.err;
    EXPECT_EQ(nlohmann::json::parse(low.out)["samples"],
              nlohmann::json::parse("[-0.25, -0.5, -0.25, 0, 0]"));

    // 250 is half the sample rate, too high for the filter: the run still succeeds, the first
    // sample stays at -1.0, and only the alert tells of it.
    const ToolRun high = run(
        "--set FilterFilesLowpassBeforeCallFinding=true --set FilterLowpassCutoff=250 samples " +
        file("impulse.raw"));
    ASSERT_EQ(high.status, 0) << high.err;
    EXPECT_EQ(nlohmann::json::parse(high.out)["samples"][0], -1.0);
    EXPECT_NE(high.err.find("Filter frequency too high"), std::string::npos) << high.err;
}

TEST_F(AudioCommandsTest, RefusedRecordingsPrintTheErrorAndExitWithOne) {
    test::writeSndfileFloat(dir / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 384000, 1,
                            {0.5f, -0.5f});
    std::filesystem::create_directory(dir / "folder.raw");
    // A damaged rate field in a file only the chunk scan reads.
    test::writeBytes(dir / "rate0.wav", test::refusedWav(1, 0, 16, test::samples16({1, 2, 3})));
    // Unlike `header`, `samples` prints a JSON error object on standard output as well as the
    // message on standard error.
    for (const char* name : {"float.wav", "folder.raw", "missing.raw", "rate0.wav"}) {
        const ToolRun result = run("samples " + file(name));
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_EQ(nlohmann::json::parse(result.out),
                  nlohmann::json::parse(R"({"error": "FileFormat"})"));
        EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
    }
    EXPECT_NE(run("samples " + file("float.wav")).err.find("32-bit floating-point"),
              std::string::npos);
}

TEST_F(AudioCommandsTest, BadArgumentsAreRefusedOnStandardError) {
    // A readable recording of two samples, so that a refusal below can come only from the
    // arguments.
    test::writeBytes(dir / "a.raw", Bytes(4, 0));
    const std::string a = file("a.raw");
    // The bare command names are wrapped in std::string because a braced list in a range-for needs
    // elements of one type.
    for (const std::string& arguments :
         {std::string("header"), "header " + a + " " + a, "header --count 3 " + a,
          std::string("samples"), "samples " + a + " --start -1", "samples " + a + " --count x",
          "samples " + a + " --start", "samples " + a + " --frobnicate 1"}) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 1) << arguments;
        EXPECT_TRUE(result.out.empty()) << arguments;
        EXPECT_FALSE(result.err.empty()) << arguments;
    }
}

}  // namespace
}  // namespace noctivox
