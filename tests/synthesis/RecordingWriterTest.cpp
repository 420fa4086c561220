/*
 * Writes short synthesized recordings to disk and reads them back independently, raw files byte by
 * byte and WAV files through libsndfile. Each recording has a truth table beside it, and the tests
 * check both files together: their contents, their names, the replacement of older files and what
 * remains in the folder after success or failure. A fixture gives each test its own folder, so a
 * complete listing shows any leftover file.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "synthesis/RecordingWriter.h"

namespace noctivox::synthesis {
namespace {

class RecordingWriterTest : public ::testing::Test {
  protected:
    // The random number in the name keeps test processes that run at the same time out of each
    // other's folders.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("noctivox-synthesis-writer-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
    }
    // Also runs after a failed ASSERT in the test body, so failing tests leave no folder behind.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Binary mode prevents newline translation, which would change the bytes on some platforms. A
    // file that cannot be opened gives an empty string.
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Sorted because the order of directory iteration is unspecified. Subfolders are listed by
    // name but not entered.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The duration is 0.3 s of real time, so at 500 kHz the result has 150000 samples.
    static SynthesizedRecording make(RecordingFormat format, std::int64_t rate, int expansion) {
        SynthesisOptions options;
        options.label = "pipistrellus";
        options.format = format;
        options.sampleRate = rate;
        options.timeExpansion = expansion;
        options.durationSeconds = 0.3;
        std::string error;
        auto recording = synthesizeRecording(options, error);
        EXPECT_TRUE(recording.has_value()) << error;
        return *recording;
    }

    std::filesystem::path folder_;
};

TEST_F(RecordingWriterTest, RawFileHoldsEverySampleLittleEndian) {
    const SynthesizedRecording recording = make(RecordingFormat::Raw, 500000, 1);
    const auto file = folder_ / "pip.raw";
    std::string error;
    ASSERT_TRUE(writeRecordingFiles(recording, RecordingFormat::Raw, file, error)) << error;
    const std::string bytes = readFile(file);
    // Exactly two bytes for each sample: a raw file has no header and no trailer.
    ASSERT_EQ(bytes.size(), 2 * recording.samples.size());
    ASSERT_EQ(recording.samples.size(), 150000u);
    for (std::size_t i = 0; i < recording.samples.size(); ++i) {
        // The bytes are made unsigned first, because a plain char may be negative and its sign
        // bits would overwrite the high byte. For example, 0x34 followed by 0xFE gives 0xFE34,
        // which is -460.
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                      (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
        ASSERT_EQ(value, recording.samples[i]) << i;
    }
    EXPECT_EQ(readFile(folder_ / "pip.raw.truth.tsv"), truthTableText(recording.calls));
    // Nothing else: the temporary files are gone.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"pip.raw", "pip.raw.truth.tsv"}));
}

TEST_F(RecordingWriterTest, WavFileReadsBackWithItsRate) {
    struct Case {
        std::int64_t rate;
        int expansion;
    };
    for (const Case c : {Case{44100, 10}, Case{384000, 1}, Case{500000, 1}}) {
        const SynthesizedRecording recording = make(RecordingFormat::Wav, c.rate, c.expansion);
        const auto file = folder_ / ("pip-" + std::to_string(c.rate) + ".wav");
        std::string error;
        ASSERT_TRUE(writeRecordingFiles(recording, RecordingFormat::Wav, file, error)) << error;
        SF_INFO info{};
        SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
        ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
        // The header carries the stored rate, 44100 for the expanded case, and not the effective
        // 441000.
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        // Must stop the test on a mismatch: the buffer below is sized by the recording but filled
        // by the file's frame count.
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(recording.samples.size()));
        std::vector<short> read(recording.samples.size());
        EXPECT_EQ(sf_readf_short(sound, read.data(), info.frames), info.frames);
        sf_close(sound);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), recording.samples.begin()));
        // 0.3 s of real time at the effective rate, whatever rate the file carries.
        EXPECT_EQ(recording.samples.size(),
                  static_cast<std::size_t>(0.3 * static_cast<double>(c.rate * c.expansion) + 0.5));
    }
}

TEST_F(RecordingWriterTest, TruthTableHasHeaderAndThreeDecimals) {
    // The values are chosen to round both ways: 80.0004 goes down to 80.000 and 45.9996 up to
    // 46.000, with the trailing zeros kept.
    TrueCall call;
    call.startMs = 12.34567;
    call.durationMs = 5.0;
    call.startKHz = 80.0004;
    call.endKHz = 45.9996;
    call.peakKHz = 47.25;
    call.label = "pipistrellus";
    EXPECT_EQ(truthTableText({call}),
              "start_ms\tduration_ms\tstart_khz\tend_khz\tpeak_khz\tlabel\n"
              "12.346\t5.000\t80.000\t46.000\t47.250\tpipistrellus\n");
    // A recording without calls still gets the header line.
    EXPECT_EQ(truthTableText({}), "start_ms\tduration_ms\tstart_khz\tend_khz\tpeak_khz\tlabel\n");
    // The suffix is added to the full file name, so a.raw and a.wav in one folder have separate
    // truth tables.
    EXPECT_EQ(truthTablePath("night/a.raw"), std::filesystem::path("night/a.raw.truth.tsv"));
}

TEST_F(RecordingWriterTest, FailedWriteLeavesNoFilesAndNamesTheTarget) {
    const SynthesizedRecording recording = make(RecordingFormat::Raw, 500000, 1);
    std::string error;
    // The parent folder does not exist, and the writer must report that rather than create it.
    const auto missing = folder_ / "no-such-folder" / "a.raw";
    EXPECT_FALSE(writeRecordingFiles(recording, RecordingFormat::Raw, missing, error));
    EXPECT_NE(error.find(missing.string()), std::string::npos) << error;

    // A folder in the way of the recording: the rename fails, nothing is left behind.
    std::filesystem::create_directories(folder_ / "taken.wav" / "inside");
    error.clear();
    EXPECT_FALSE(
        writeRecordingFiles(recording, RecordingFormat::Wav, folder_ / "taken.wav", error));
    EXPECT_NE(error.find("taken.wav"), std::string::npos) << error;
    // The listing shows only the blocking folder: neither a temporary file nor a truth table
    // without its recording.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"taken.wav"}));
}

TEST_F(RecordingWriterTest, RewritingReplacesEarlierFiles) {
    const auto file = folder_ / "x.raw";
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // the writer runs.
    std::ofstream(file) << "old";
    std::ofstream(truthTablePath(file)) << "old";
    const SynthesizedRecording recording = make(RecordingFormat::Raw, 500000, 1);
    std::string error;
    ASSERT_TRUE(writeRecordingFiles(recording, RecordingFormat::Raw, file, error)) << error;
    // The exact size shows that the old bytes were replaced and not added to.
    EXPECT_EQ(std::filesystem::file_size(file), 2 * recording.samples.size());
    EXPECT_EQ(readFile(truthTablePath(file)), truthTableText(recording.calls));
}

TEST_F(RecordingWriterTest, FormatFollowsTheExtension) {
    EXPECT_EQ(formatForExtension("a.wav"), RecordingFormat::Wav);
    EXPECT_EQ(formatForExtension("A.WAV"), RecordingFormat::Wav);
    EXPECT_EQ(formatForExtension("night/rec.RAW"), RecordingFormat::Raw);
    // An unknown extension gives no format instead of a default, and a bare "wav" is a file name
    // without an extension.
    EXPECT_FALSE(formatForExtension("a.bin").has_value());
    EXPECT_FALSE(formatForExtension("wav").has_value());
}

}  // namespace
}  // namespace noctivox::synthesis
