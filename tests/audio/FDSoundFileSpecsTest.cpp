/*
 * Checks how the header reader classifies a recording and which numbers it reports, using files
 * written to a temporary folder and byte arrays built in memory. A `readHeader` call ends in one
 * of four ways: a raw file known by its extension, a WAV opened through libsndfile
 * (`windows_wave`), a WAV read by the chunk scan instead (`batsound_wave`), or nothing. The file
 * type in the result therefore tells which path produced it. `scanChunks` is also called directly,
 * so truncated and odd chunks can be tried without a file. The last test must install its
 * diagnostic sink before probing and remove it before the buffer behind it dies.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sndfile.h>

#include <cstring>
#include <string>

#include "AudioTestFiles.h"
#include "audio/FDSoundFileSpecs.h"
#include "settings/Diagnostics.h"

namespace noctivox {
namespace {

using test::Bytes;
using test::writeBytes;
using test::writeSparse;

// GoogleTest builds a new fixture object for each test, so every test has its own `dir` and file
// names such as "empty.wav" can recur in different tests without meeting.
class FDSoundFileSpecsTest : public ::testing::Test {
  protected:
    test::TempDir dir;
};

// A raw file has no header, so everything but the length is fixed: mono, 16-bit little-endian, 500
// kHz, sound from offset 0. The count is the byte count halved and rounded down: 1001 bytes give
// 500 samples and a lone byte gives 0. An empty raw file is still a valid recording with no
// samples, not a failure.
TEST_F(FDSoundFileSpecsTest, RawFilesAreHalfTheirByteCountAt500kHzWhateverTheExtensionCase) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::int64_t samples;
    };
    for (const Case& c : {Case{"REC.RAW", 1000, 500}, Case{"a.raw", 1001, 500}, Case{"b.Raw", 0, 0},
                          Case{"c.raw", 1, 0}}) {
        writeBytes(dir / c.name, Bytes(c.bytes, 0x11));
        const auto header = FDSoundFileSpecs::readHeader(dir / c.name);
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(header->fileType, FileTypes::fledra_raw);
        EXPECT_EQ(header->samplerate, 500000);
        EXPECT_EQ(header->channelCount, 1);
        EXPECT_EQ(header->sampleCount, c.samples) << c.name;
        EXPECT_EQ(header->soundStartSample, 0);
        EXPECT_EQ(header->sampleFormat, sampleType::Sample16bitLE);
        EXPECT_EQ(header->audioFormatDescription, std::nullopt);
        EXPECT_EQ(header->timeExpansion, 1);
    }
}

TEST_F(FDSoundFileSpecsTest, RawFilesBeyond4GBCountIn64Bits) {
    // 2^33 + 3 bytes halve to 2^32 + 1 samples, the odd byte being dropped. A count cut to 32 bits
    // would come out as 1, so the expected value cannot be met by accident.
    const std::uint64_t size = (std::uint64_t{1} << 33) + 3;
    writeSparse(dir / "huge.raw", size);
    const auto header = FDSoundFileSpecs::readHeader(dir / "huge.raw");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sampleCount, static_cast<std::int64_t>((std::uint64_t{1} << 32) + 1));
}

TEST_F(FDSoundFileSpecsTest, MissingFilesFoldersAndFilesWithoutAFmtTagYieldNothing) {
    // Folders carry recording extensions here because the name alone would pick the raw or the WAV
    // path; the reader has to notice that there is no regular file behind it.
    std::filesystem::create_directory(dir / "folder.raw");
    std::filesystem::create_directory(dir / "folder.wav");
    writeBytes(dir / "empty.wav", {});
    writeBytes(dir / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'b', 'a', 't', 's'});
    // Three bytes are shorter than the four-byte tag "fmt ", so a search for the tag must cope
    // with a file smaller than what it looks for.
    writeBytes(dir / "tiny.wav", Bytes{'f', 'm', 't'});
    for (const char* name : {"missing.raw", "missing.wav", "folder.raw", "folder.wav", "empty.wav",
                             "notes.txt", "tiny.wav"}) {
        EXPECT_EQ(FDSoundFileSpecs::readHeader(dir / name), std::nullopt) << name;
    }
}

// Time expansion follows from the rate when the file says nothing else: below 192000 Hz it is 10,
// from 192000 Hz on it is 1. The cases 191999 and 192000 pin the boundary to the exact hertz.
TEST_F(FDSoundFileSpecsTest, LibsndfileWavsTakeRateChannelsAndTimeExpansionFromTheFile) {
    struct Case {
        int rate;
        int channels;
        std::int64_t timeExpansion;
    };
    for (const Case& c : {Case{44100, 1, 10}, Case{191999, 1, 10}, Case{192000, 1, 1},
                          Case{250000, 2, 1}, Case{500000, 3, 1}}) {
        const auto file = dir / fmt::format("r{}.wav", c.rate);
        // 20 bytes per channel at 2 bytes per sample make 10 frames whatever the channel count, so
        // the expected `sampleCount` stays 10 for mono, stereo and three channels alike.
        test::writeSndfileRaw(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels,
                              Bytes(static_cast<std::size_t>(20 * c.channels), 0));
        const auto header = FDSoundFileSpecs::readHeader(file);
        ASSERT_TRUE(header) << c.rate;
        EXPECT_EQ(header->fileType, FileTypes::windows_wave);
        EXPECT_EQ(header->samplerate, c.rate);
        EXPECT_EQ(header->channelCount, c.channels);
        EXPECT_EQ(header->sampleCount, 10);
        EXPECT_EQ(header->timeExpansion, c.timeExpansion) << c.rate;
        EXPECT_EQ(header->soundStartSample, 0);
    }
}

TEST_F(FDSoundFileSpecsTest, WavsLibsndfileOpensKeepToTheRatesTheChunkScanAccepts) {
    // libsndfile opens a WAV of any positive rate; a rate no recorder writes is a damaged
    // header, refused as the chunk scan refuses it, not a recording of 1 Hz or 134 MHz.
    const Bytes sound(1000, 0);
    struct Case {
        std::uint32_t rate;
        bool read;
    };
    // Both limits are inclusive: 1000 and 10000000 are read, while 999 and 10000001 are refused.
    // The chunk scan test below uses the same limits, and the two must change together.
    for (const Case& c : {Case{1, false}, Case{999, false}, Case{1000, true}, Case{10000000, true},
                          Case{10000001, false}, Case{134261828, false}, Case{0x7FFFFFFF, false}}) {
        const auto file = dir / fmt::format("r{}.wav", c.rate);
        writeBytes(file, test::canonicalWav(1, c.rate, 16, 1000, sound));
        const auto header = FDSoundFileSpecs::readHeader(file);
        EXPECT_EQ(header.has_value(), c.read) << c.rate;
        if (header) {
            // `windows_wave` shows that the accepted rates came through libsndfile and not through
            // the fallback scan, which would report `batsound_wave`.
            EXPECT_EQ(header->fileType, FileTypes::windows_wave) << c.rate;
            EXPECT_EQ(header->samplerate, c.rate);
        }
    }
}

TEST_F(FDSoundFileSpecsTest, StereoWavCountsFramesAndDescribesTheStream) {
    // 400000 data bytes at 4 bytes per frame.
    test::writeSndfileRaw(dir / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000, 2,
                          Bytes(400000, 0));
    const auto header = FDSoundFileSpecs::readHeader(dir / "stereo.wav");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sampleCount, 100000);
    // The description is optional and is dereferenced on the next line, so its absence has to end
    // the test here.
    ASSERT_TRUE(header->audioFormatDescription);
    const AudioStreamBasicDescription& d = *header->audioFormatDescription;
    EXPECT_EQ(d.sampleRate, 384000.0);
    EXPECT_EQ(d.formatID, kAudioFormatLinearPCM);
    EXPECT_EQ(d.formatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    EXPECT_EQ(d.channelsPerFrame, 2u);
    EXPECT_EQ(d.bitsPerChannel, 16u);
    EXPECT_EQ(d.bytesPerFrame, 4u);
    EXPECT_EQ(d.bytesPerPacket, 4u);
    // In linear PCM a packet is a single frame, which is why bytes per packet equals bytes per
    // frame: 2 channels of 2 bytes make 4.
    EXPECT_EQ(d.framesPerPacket, 1u);
}

// Each subtype must set both the depth and the flags. 8-bit PCM in a WAV is unsigned and so lacks
// the signed flag; float has the same 32 bits as `SF_FORMAT_PCM_32` and differs only in its flags.
TEST_F(FDSoundFileSpecsTest, BitDepthComesFromTheSubtype) {
    struct Case {
        int subtype;
        std::uint32_t bits;
        std::uint32_t flags;
    };
    constexpr std::uint32_t kSigned = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    for (const Case& c :
         {Case{SF_FORMAT_PCM_U8, 8, kAudioFormatFlagIsPacked}, Case{SF_FORMAT_PCM_24, 24, kSigned},
          Case{SF_FORMAT_PCM_32, 32, kSigned},
          Case{SF_FORMAT_FLOAT, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked}}) {
        const auto file = dir / fmt::format("depth-{:x}.wav", c.subtype);
        // 14 interleaved values over 2 channels are 7 frames, independent of the depth they are
        // stored in.
        test::writeSndfileFloat(file, SF_FORMAT_WAV | c.subtype, 96000, 2,
                                std::vector<float>(14, 0.0f));
        const auto header = FDSoundFileSpecs::readHeader(file);
        ASSERT_TRUE(header && header->audioFormatDescription) << c.subtype;
        EXPECT_EQ(header->sampleCount, 7);
        EXPECT_EQ(header->audioFormatDescription->bitsPerChannel, c.bits);
        EXPECT_EQ(header->audioFormatDescription->formatFlags, c.flags);
        // Samples are packed, without padding to a wider word: 24 bits in stereo take 24 / 8 * 2 =
        // 6 bytes per frame, not 8.
        EXPECT_EQ(header->audioFormatDescription->bytesPerFrame, c.bits / 8 * 2);
    }
}

// A 4 GB data chunk needs RF64; the frame count must not be cut to the lower 32 bits of the
// byte count (which would give 1000 frames here).
TEST_F(FDSoundFileSpecsTest, FrameCountOfAWavBeyond4GBIsFull64Bits) {
    const auto small = dir / "small.wav";
    test::writeSndfileRaw(small, SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 500000, 2, Bytes(400, 0));
    // `head` is sized to everything in front of the 400 sound bytes. Letting libsndfile write a
    // small RF64 file first yields a valid header, in which only the three sizes have to be
    // changed.
    Bytes head(std::filesystem::file_size(small) - 400);
    {
        std::FILE* in = std::fopen(small.c_str(), "rb");
        ASSERT_EQ(std::fread(head.data(), 1, head.size(), in), head.size());
        std::fclose(in);
    }
    // ds64 chunk: RIFF size at 20, data size at 28, sample count at 36 (64-bit each).
    ASSERT_EQ(std::memcmp(head.data() + 12, "ds64", 4), 0);
    // The lower 32 bits of this size are just 4000, which at 4 bytes per frame gives the wrong
    // count of 1000; the full value gives 2^30 + 1000 = 1073742824 frames.
    const std::uint64_t dataBytes = (std::uint64_t{1} << 32) + 4000;
    // Writes the low half first and the high half four bytes later, the little-endian order of the
    // 64-bit fields.
    auto put64 = [&](std::size_t at, std::uint64_t value) {
        test::put32(head, at, static_cast<std::uint32_t>(value));
        test::put32(head, at + 4, static_cast<std::uint32_t>(value >> 32));
    };
    // The RIFF size leaves out the 8 bytes of the leading tag and its own 32-bit size field, hence
    // the - 8.
    put64(20, dataBytes + head.size() - 8);
    put64(28, dataBytes);
    put64(36, dataBytes / 4);
    // Only the header is given as content; the sparse file supplies the length, so the test need
    // not write 4 GB of sound.
    writeSparse(dir / "big.wav", head.size() + dataBytes, head);

    const auto header = FDSoundFileSpecs::readHeader(dir / "big.wav");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->fileType, FileTypes::windows_wave);
    EXPECT_EQ(header->sampleCount, static_cast<std::int64_t>(dataBytes / 4));
}

TEST_F(FDSoundFileSpecsTest, RefusedWavIsScannedForFmtAndData) {
    // fmt chunk at byte 12, "data" at 36, 1044 bytes in all.
    writeBytes(dir / "scan.wav", test::refusedWav(1, 44100, 16, Bytes(1000, 0)));
    const auto header = FDSoundFileSpecs::readHeader(dir / "scan.wav");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->fileType, FileTypes::batsound_wave);
    EXPECT_EQ(header->channelCount, 1);
    EXPECT_EQ(header->samplerate, 44100);
    EXPECT_EQ(header->timeExpansion, 10);
    // For a scanned WAV this is a byte offset: "data" at 36 plus 8 bytes of tag and size is 44.
    // The sound is then (1044 - 44) / 2 = 500 samples. A libsndfile header reports 0 here instead.
    EXPECT_EQ(header->soundStartSample, 44);
    EXPECT_EQ(header->sampleCount, 500);
    EXPECT_EQ(header->sampleFormat, sampleType::Sample16bitLE);
    EXPECT_EQ(header->audioFormatDescription, std::nullopt);
}

TEST(ChunkScan, ReadsOnlyWhatTheFileHoldsAndRefusesWhatItCannotLoad) {
    // The array is taken by value, so each case shortens its own copy.
    auto cut = [](Bytes bytes, std::size_t length) {
        bytes.resize(length);
        return bytes;
    };
    auto withoutDataTag = [](Bytes bytes) {
        // Byte 39 is the last letter of the "data" tag at 36 to 39; changing it hides the tag
        // while the sound and all offsets stay as they were.
        bytes[39] = '?';
        return bytes;
    };
    // The odd length makes rounding visible: 1001 bytes are 500 mono samples with one byte over,
    // or 250 stereo frames with one over.
    const Bytes sound(1001, 0);
    // A text chunk after the sound, as recorders and editors append them.
    auto withListChunk = [](Bytes bytes, std::uint32_t declaredDataSize) {
        // The size field follows the tag at 36, so it sits at 40. The LIST chunk adds 16 bytes; a
        // scan running to the end of the file sees 1017 bytes and counts 508 samples instead of
        // 500, which tells the cases apart.
        test::put32(bytes, 40, declaredDataSize);
        const Bytes list = {'L', 'I', 'S', 'T', 8, 0, 0, 0, 'I', 'N', 'F', 'O', 'a', 'b', 'c', 'd'};
        bytes.insert(bytes.end(), list.begin(), list.end());
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes file;
        std::optional<std::int64_t> sampleCount;  // nothing: no header
        std::int64_t channels = 0;
        std::int64_t timeExpansion = 0;
    };
    // The cuts aim at single fields. With the fmt chunk at 12, the rate occupies 24 to 27 and the
    // bits 34 to 35, so a length of 26 splits the rate and 34 ends just before the bits. A cut at
    // 42 leaves the data tag with half its size field, which counts as a recording without sound
    // and not as a failure.
    const Case cases[] = {
        {"mono, odd final byte", test::refusedWav(1, 44100, 16, sound), 500, 1, 10},
        {"stereo counts frames", test::refusedWav(2, 250000, 16, sound), 250, 2, 1},
        {"data tag in the last 8 bytes", cut(test::refusedWav(1, 44100, 16, sound), 42), 0, 1, 10},
        {"data header without sound", cut(test::refusedWav(1, 44100, 16, sound), 44), 0, 1, 10},
        {"sound ends at its chunk's end, not at a LIST after it",
         withListChunk(test::refusedWav(1, 44100, 16, sound), 1001), 500, 1, 10},
        {"data size 0 runs to the end of the file",
         withListChunk(test::refusedWav(1, 44100, 16, sound), 0), 508, 1, 10},
        {"data size beyond the file runs to its end",
         withListChunk(test::refusedWav(1, 44100, 16, sound), 0xFFFFFFFF), 508, 1, 10},
        {"lowest rate", test::refusedWav(1, 1000, 16, sound), 500, 1, 10},
        {"highest rate", test::refusedWav(1, 10000000, 16, sound), 500, 1, 1},
        {"rate 0", test::refusedWav(1, 0, 16, sound), std::nullopt},
        {"rate just below 1 kHz", test::refusedWav(1, 999, 16, sound), std::nullopt},
        {"rate just above 10 MHz", test::refusedWav(1, 10000001, 16, sound), std::nullopt},
        {"rate 2^31", test::refusedWav(1, 0x80000000, 16, sound), std::nullopt},
        {"rate 2^32 - 1", test::refusedWav(1, 0xFFFFFFFF, 16, sound), std::nullopt},
        {"0 bits", test::refusedWav(1, 44100, 0, sound), std::nullopt},
        {"3 channels", test::refusedWav(3, 44100, 16, sound), std::nullopt},
        {"0 channels", test::refusedWav(0, 44100, 16, sound), std::nullopt},
        {"24-bit samples", test::refusedWav(1, 44100, 24, sound), std::nullopt},
        {"8-bit samples", test::refusedWav(1, 44100, 8, sound), std::nullopt},
        {"fmt chunk cut before its rate", cut(test::refusedWav(1, 44100, 16, sound), 26),
         std::nullopt},
        {"fmt chunk cut before its bits", cut(test::refusedWav(1, 44100, 16, sound), 34),
         std::nullopt},
        {"no data tag", withoutDataTag(test::refusedWav(1, 44100, 16, sound)), std::nullopt},
        {"no fmt tag", Bytes(100, 'x'), std::nullopt},
        {"fmt tag at the very end", Bytes{'a', 'f', 'm', 't', ' '}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto header = FDSoundFileSpecs::scanChunks(std::as_bytes(std::span(c.file)));
        ASSERT_EQ(header.has_value(), c.sampleCount.has_value()) << c.what;
        // Refused cases leave `channels` and `timeExpansion` at their defaults, which must not be
        // compared.
        if (!header)
            continue;
        EXPECT_EQ(header->sampleCount, *c.sampleCount) << c.what;
        EXPECT_EQ(header->channelCount, c.channels) << c.what;
        EXPECT_EQ(header->timeExpansion, c.timeExpansion) << c.what;
        // Holds for the file cut to 42 bytes too: the start is computed from the tag's position
        // and may lie past the end of the data.
        EXPECT_EQ(header->soundStartSample, 44) << c.what;
    }
}

// A zero frame count alone does not decide the path; bytes after the data header do. With 2000
// such bytes the scan takes over and counts 1000 samples, with none the libsndfile result stands.
// 24-bit sound is outside what the scan accepts, so that file gives nothing.
TEST_F(FDSoundFileSpecsTest, ZeroFrameWavWithSoundAfterTheDataHeaderIsScannedNotEmptied) {
    // What a recorder that stopped abruptly leaves: data chunk size 0, sound after it.
    writeBytes(dir / "stopped.wav", test::canonicalWav(1, 384000, 16, 0, Bytes(2000, 1)));
    const auto stopped = FDSoundFileSpecs::readHeader(dir / "stopped.wav");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->fileType, FileTypes::batsound_wave);
    EXPECT_EQ(stopped->sampleCount, 1000);
    EXPECT_EQ(stopped->soundStartSample, 44);

    // A truly empty WAV stays an empty libsndfile recording.
    writeBytes(dir / "empty.wav", test::canonicalWav(1, 384000, 16, 0, {}));
    const auto empty = FDSoundFileSpecs::readHeader(dir / "empty.wav");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->fileType, FileTypes::windows_wave);
    EXPECT_EQ(empty->sampleCount, 0);

    // Sound the scan cannot read is refused rather than shown as an empty recording.
    writeBytes(dir / "stopped24.wav", test::canonicalWav(1, 384000, 24, 0, Bytes(3000, 1)));
    EXPECT_EQ(FDSoundFileSpecs::readHeader(dir / "stopped24.wav"), std::nullopt);
}

TEST_F(FDSoundFileSpecsTest, ProbingPrintsNothingForGoodFiles) {
    std::vector<std::string> lines;
    // The line arrives as a view, so it is copied into a string that outlives the call.
    setDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
    test::writeSndfileRaw(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 250000, 1, Bytes(8, 0));
    writeBytes(dir / "ok.raw", Bytes(8, 0));
    // `EXPECT_TRUE` instead of `ASSERT_TRUE` keeps the test running after a failure, so that the
    // sink is still reset below.
    EXPECT_TRUE(FDSoundFileSpecs::readHeader(dir / "ok.wav"));
    EXPECT_TRUE(FDSoundFileSpecs::readHeader(dir / "ok.raw"));
    // The sink holds a reference to `lines`; it has to be replaced before that vector goes out of
    // scope.
    setDiagnosticSink({});
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace noctivox
