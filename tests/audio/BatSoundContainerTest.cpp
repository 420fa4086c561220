/*
 * Checks that BatSoundContainer turns a recording into the right floats, or refuses it with
 * AudioError::FileFormat. Each test writes a file with known samples, loads it through the fixture
 * and compares values, counts and layout. The files take different ways in: raw samples, WAVs read
 * through libsndfile, and WAVs that libsndfile refuses and the chunk scan reads. Further tests
 * cover the reuse of the large sample buffer, the chunk peaks, a load without enough memory in a
 * child process, and a folder of real recordings when there is one.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "AudioTestFiles.h"
#include "audio/BatSoundContainer.h"
#include "settings/MemorySettingsStore.h"
#include "tests/SanitizerBuild.h"

namespace noctivox {
namespace {

using test::Bytes;
using test::writeBytes;
using test::writeSparse;

// One step of a 16-bit sample as a float. Dividing by a power of two is exact, so the tests can
// compare floats with ==.
constexpr float kStep = 1.0f / 32768.0f;

// Files and settings belong to one test: a value set in the store applies to the loads after it in
// that test and to no other test.
class BatSoundContainerTest : public ::testing::Test {
  protected:
    // The constructor does the loading and throws an AudioError on refusal, so a pointer returned
    // here holds a loaded recording.
    std::shared_ptr<BatSoundContainer> load(const std::string& name) {
        return std::make_shared<BatSoundContainer>(dir / name, settings);
    }

    /// The AudioError a load of `name` raises, or nothing when it loads.
    std::optional<AudioError> refusal(const std::string& name) {
        // Only an AudioError counts as a refusal; any other exception leaves this function and
        // fails the test.
        try {
            load(name);
        } catch (AudioError error) {
            return error;
        }
        return std::nullopt;
    }

    test::TempDir dir;
    MemorySettingsStore settings;
};

/// A deterministic pattern over the whole 16-bit range.
std::vector<std::int16_t> pattern(std::size_t count, std::uint32_t seed = 1) {
    // A linear congruential generator; the unsigned state wraps at 32 bits by definition. The
    // upper half is used because the low bits of such a generator repeat after short periods.
    // Equal seeds give equal samples, so different files need different seeds.
    std::vector<std::int16_t> values(count);
    std::uint32_t state = seed;
    for (auto& value : values) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<std::int16_t>(state >> 16);
    }
    return values;
}

TEST_F(BatSoundContainerTest, RawSamplesAreSigned16BitLittleEndianOver32768) {
    // Three samples and a stray byte: the 0x55 at the end has no partner and must not become a
    // fourth sample.
    writeBytes(dir / "three.raw", Bytes{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0x55});
    const auto container = load("three.raw");
    EXPECT_EQ(container->sampleCount(), 3);
    EXPECT_EQ(container->channelCount(), 1);
    EXPECT_EQ(container->soundData(), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, kStep}));
    ASSERT_TRUE(container->header());
    EXPECT_EQ(container->header()->fileType, FileTypes::fledra_raw);

    // An empty raw file is a recording of no samples, whereas an empty .wav is refused
    // (EveryRefusalIsFileFormat).
    writeBytes(dir / "empty.raw", {});
    const auto empty = load("empty.raw");
    EXPECT_EQ(empty->sampleCount(), 0);
    EXPECT_TRUE(empty->soundData().empty());
}

// The raw reader converts block by block; a file of several blocks plus an odd byte must give
// exactly the samples of a whole-file conversion.
TEST_F(BatSoundContainerTest, RawFilesSpanningManyReadBlocksLoadEverySample) {
    // 3 × 524288 + 7 samples: with blocks of 524288, for example, three full ones are followed by
    // a short one of 7.
    const std::vector<std::int16_t> values = pattern(3 * (1 << 19) + 7);
    Bytes bytes = test::samples16(values);
    bytes.push_back(0x7F);
    writeBytes(dir / "long.raw", bytes);
    const auto container = load("long.raw");
    ASSERT_EQ(container->sampleCount(), static_cast<std::int64_t>(values.size()));
    ASSERT_EQ(container->soundData().size(), values.size());
    // Counted instead of expected one by one, so that a failure gives one line and not up to 1.5
    // million.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (container->soundData()[i] != static_cast<float>(values[i]) / 32768.0f)
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

// Large recordings load into the buffer the last one left behind. The
// next recording, mono or stereo, must see its own samples only: nothing of the one before, and
// its own size.
TEST_F(BatSoundContainerTest, LargeRecordingsReuseTheBufferWithoutStaleSamples) {
    struct Case {
        std::string name;
        std::size_t channels;
        std::size_t frames;
        std::uint32_t seed;
    };
    // The first file is the largest: 9,000,000 floats, then 8,500,000, then 2 × 4,300,000 =
    // 8,600,000, so both later ones fit its buffer. A new, larger case after it could need another
    // buffer and break the address check. The seeds differ so that a stale sample shows up as a
    // mismatch.
    const Case cases[] = {{"first.raw", 1, 9'000'000, 1},
                          {"shorter.raw", 1, 8'500'000, 2},
                          {"stereo.wav", 2, 4'300'000, 3}};
    // Only compared as an address, never read through, because the container it came from is gone
    // by the next pass.
    const float* previous = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> values = pattern(c.channels * c.frames, c.seed);
        if (c.channels == 1) {
            writeBytes(dir / c.name, test::samples16(values));
        } else {
            // A WAV for the chunk scan, which has to take the interleaved samples apart while
            // filling the reused buffer.
            writeBytes(dir / c.name, test::refusedWav(static_cast<std::uint32_t>(c.channels),
                                                      500000, 16, test::samples16(values)));
        }
        const auto container = load(c.name);
        ASSERT_EQ(container->sampleCount(), static_cast<std::int64_t>(c.frames));
        ASSERT_EQ(container->soundData().size(), values.size());
        std::size_t mismatches = 0;
        for (std::size_t frame = 0; frame < c.frames; ++frame) {
            for (std::size_t channel = 0; channel < c.channels; ++channel) {
                const float expected =
                    static_cast<float>(values[frame * c.channels + channel]) / 32768.0f;
                // The file interleaves, the container stores one channel after the other: frame 5
                // of channel 1 is value 11 in the file and float 4,300,005 in memory.
                if (container->soundData()[channel * c.frames + frame] != expected)
                    ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        if (previous != nullptr) {
            EXPECT_EQ(container->soundData().data(), previous) << "buffer not reused";
        }
        // The container is destroyed at the end of this pass, which frees its buffer for the next
        // load. Holding it longer, say in a vector, would keep the buffer in use.
        previous = container->soundData().data();
    }
}

// The chunk peaks let the call finder skip quiet blocks without reading them, so they must be
// the true maxima of the samples held: for a fresh buffer, for one converted in place over an
// earlier recording, for a WAV read through libsndfile; and absent where they would not be.
TEST_F(BatSoundContainerTest, ChunkPeaksAreTheLargestSampleOfEveryChunk) {
    // An ASSERT in here returns from the lambda only, not from the test, and needs the lambda to
    // return void.
    const auto expectPeaks = [](const BatSoundContainer& container) {
        const std::vector<float>& samples = container.soundData();
        const std::span<const float> peaks = container.chunkPeaks();
        constexpr std::size_t chunk = BatSoundContainer::kPeakChunk;
        // Rounded up, as a part chunk at the end has a peak of its own: two chunks and one sample
        // make three peaks.
        ASSERT_EQ(peaks.size(), (samples.size() + chunk - 1) / chunk);
        std::size_t wrong = 0;
        for (std::size_t c = 0; c < peaks.size(); ++c) {
            const auto first = samples.begin() + static_cast<std::ptrdiff_t>(c * chunk);
            // The end is clamped to the samples held, so that the last, shorter chunk does not run
            // past them.
            const auto last = samples.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(samples.size(), (c + 1) * chunk));
            // The largest signed value, not the largest magnitude: a chunk of negative samples
            // only has a negative peak.
            if (peaks[c] != *std::max_element(first, last))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
    };
    // Two large raw files in a row (the second converted into the first one's buffer), the
    // second of a length that ends in a part chunk, then a mono WAV through libsndfile.
    const std::pair<std::string, std::size_t> raws[] = {{"first.raw", 1'200'000},
                                                        {"second.raw", 1'100'037}};
    for (const auto& [name, frames] : raws) {
        SCOPED_TRACE(name);
        // The length also serves as the seed, so the second file's samples differ from those the
        // first one left in the buffer.
        writeBytes(dir / name,
                   test::samples16(pattern(frames, static_cast<std::uint32_t>(frames))));
        // The temporary pointer keeps the container alive until the check returns and then lets go
        // of it, which leaves its buffer to the second file.
        expectPeaks(*load(name));
    }
    test::writeSndfileRaw(dir / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000, 1,
                          test::samples16(pattern(10'001, 5)));
    expectPeaks(*load("mono.wav"));

    // None for two channels, nor once a filter has changed the samples.
    test::writeSndfileRaw(dir / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000, 2,
                          test::samples16(pattern(20'002, 6)));
    // 20,002 values are 10,001 stereo frames, as long as the mono file above; only the channel
    // count differs.
    EXPECT_TRUE(load("stereo.wav")->chunkPeaks().empty());
    // Set last, because the filter applies to every later load of this test. The same second.raw
    // had correct peaks without it, so their absence now comes from the filter alone.
    settings.setValue(BatSoundContainer::kFilterHipass, true);
    settings.setValue(BatSoundContainer::kFilterHipassCutoff, 15.0);
    settings.setValue(BatSoundContainer::kFilterHipassQ, 0.707);
    EXPECT_TRUE(load("second.raw")->chunkPeaks().empty());
}

TEST_F(BatSoundContainerTest, Mono16BitWavKeepsEveryFrameIncludingALoneLastOne) {
    // 4097 frames: the last read returns a single frame.
    for (std::size_t frames : {std::size_t{10000}, std::size_t{4097}}) {
        // The length is the seed here too, giving each file its own samples.
        const std::vector<std::int16_t> values =
            pattern(frames, static_cast<std::uint32_t>(frames));
        const std::string name = "mono" + std::to_string(frames) + ".wav";
        test::writeSndfileRaw(dir / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 384000, 1,
                              test::samples16(values));
        const auto container = load(name);
        ASSERT_EQ(container->sampleCount(), static_cast<std::int64_t>(frames));
        ASSERT_EQ(container->soundData().size(), frames);
        // The last frame is the one a reader loses if it drops a read that returns just one frame;
        // the middle one shows that the samples before it are in place.
        EXPECT_EQ(container->soundData().back(), values.back() * kStep);
        EXPECT_EQ(container->soundData()[frames / 2], values[frames / 2] * kStep);
    }
}

// Goes through libsndfile, where three channels are accepted; the chunk scan refuses them
// (EveryRefusalIsFileFormat).
TEST_F(BatSoundContainerTest, MultiChannelWavsAreStoredChannelAfterChannel) {
    for (int channels : {2, 3}) {
        const std::size_t frames = 4097;
        // 4097 frames again end in a read of a single frame, now with several samples in it.
        const std::vector<std::int16_t> interleaved = pattern(frames * channels, 7);
        const std::string name = "ch" + std::to_string(channels) + ".wav";
        test::writeSndfileRaw(dir / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 250000, channels,
                              test::samples16(interleaved));
        const auto container = load(name);
        ASSERT_EQ(container->sampleCount(), static_cast<std::int64_t>(frames));
        ASSERT_EQ(container->channelCount(), channels);
        ASSERT_EQ(container->soundData().size(), frames * channels);
        std::size_t mismatches = 0;
        for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
            for (std::size_t k = 0; k < frames; ++k) {
                // Channel c of frame k is value k × channels + c in the file. With three channels,
                // frame 2 of channel 1 is value 7 there and float 4097 + 2 = 4099 in memory.
                if (container->soundData()[c * frames + k] !=
                    interleaved[k * channels + c] * kStep) {
                    ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << channels << " channels";
    }
}

TEST_F(BatSoundContainerTest, EightBitSamplesAreCentredAndScaledLike16Bit) {
    // Unsigned bytes have their zero at 128: 0 becomes -128/128 = -1.0, 255 becomes 127/128 and
    // 129 becomes 1/128.
    test::writeSndfileRaw(dir / "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44100, 1,
                          Bytes{128, 0, 255, 129, 127, 128});
    const auto container = load("u8.wav");
    EXPECT_EQ(container->soundData(), (std::vector<float>{0.0f, -1.0f, 127.0f / 128.0f,
                                                          1.0f / 128.0f, -1.0f / 128.0f, 0.0f}));

    // 100 stereo frames of the middle value must be exactly zero; a centre that is off by a little
    // would show as a constant offset.
    test::writeSndfileRaw(dir / "silence.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44100, 2,
                          Bytes(200, 128));
    const auto silence = load("silence.wav");
    EXPECT_EQ(silence->soundData(), std::vector<float>(200, 0.0f));
}

TEST_F(BatSoundContainerTest, TwentyFourBitSamplesKeepTheirTop16Bits) {
    // Writes the low three bytes of each value, lowest first. The cast to unsigned keeps the two's
    // complement bits, so -0x100 (0xFFFFFF00) becomes 00 FF FF.
    auto bytes24 = [](std::initializer_list<std::int32_t> values) {
        Bytes bytes;
        for (std::int32_t v : values) {
            const auto u = static_cast<std::uint32_t>(v);
            bytes.push_back(static_cast<std::uint8_t>(u));
            bytes.push_back(static_cast<std::uint8_t>(u >> 8));
            bytes.push_back(static_cast<std::uint8_t>(u >> 16));
        }
        return bytes;
    };
    // The values sit at the edges of the cut to 16 bits: both extremes, -1, the smallest value
    // that survives (0x100), the largest that vanishes (0xFF), and 0x123456, of which 0x1234
    // remains.
    test::writeSndfileRaw(dir / "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 384000, 1,
                          bytes24({0x7FFFFF, -0x800000, -1, 0x000100, 0x0000FF, -0x100, 0x123456}));
    const auto container = load("s24.wav");
    // Arithmetic shift by 8: −1 stays −1 (not 0), 0xFF truncates to 0.
    EXPECT_EQ(container->soundData(), (std::vector<float>{32767 * kStep, -1.0f, -kStep, kStep, 0.0f,
                                                          -kStep, 0x1234 * kStep}));
}

TEST_F(BatSoundContainerTest, ScannedWavReadsFromTheDataChunkToTheEnd) {
    // Neighbouring bytes differ, so a read that starts one byte off gives other values.
    Bytes sound(1000);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const Bytes file = test::refusedWav(1, 44100, 16, sound);
    writeBytes(dir / "scan.wav", file);
    const auto container = load("scan.wav");
    // The file type shows that the chunk scan read this file and not libsndfile.
    ASSERT_EQ(container->header()->fileType, FileTypes::batsound_wave);
    EXPECT_EQ(container->sampleCount(), 500);
    ASSERT_EQ(container->soundData().size(), 500u);
    // Reads the expected sample straight from the file's bytes, low byte first; the cast makes
    // values from 0x8000 up negative. At 44 the bytes are 5 and 18, which give 18 × 256 + 5 =
    // 4613.
    auto value = [&](std::size_t at) {
        return static_cast<std::int16_t>(file[at] | file[at + 1] << 8) * kStep;
    };
    EXPECT_EQ(container->soundData()[0], value(44));
    // The last of 500 samples starts at 44 + 2 × 499 = 1042, and the file ends at byte 1044.
    EXPECT_EQ(container->soundData()[499], value(1042));
}

TEST_F(BatSoundContainerTest, ScannedStereoWavIsDeinterleaved) {
    // The second channel is the negative of the first, so swapped or mixed channels show by their
    // sign.
    const Bytes file = test::refusedWav(2, 500000, 16, test::samples16({1, -1, 2, -2, 3, -3}));
    writeBytes(dir / "stereo.wav", file);
    const auto container = load("stereo.wav");
    EXPECT_EQ(container->sampleCount(), 3);
    EXPECT_EQ(container->channelCount(), 2);
    EXPECT_EQ(container->soundData(),
              (std::vector<float>{kStep, 2 * kStep, 3 * kStep, -kStep, -2 * kStep, -3 * kStep}));
}

TEST_F(BatSoundContainerTest, AbruptlyStoppedWavLoadsTheSoundAfterItsEmptyDataChunk) {
    // The data chunk declares 0 bytes, yet the three samples behind the header must load: the
    // count comes from the bytes present.
    writeBytes(dir / "stopped.wav",
               test::canonicalWav(1, 384000, 16, 0, test::samples16({100, -200, 300})));
    const auto container = load("stopped.wav");
    EXPECT_EQ(container->sampleCount(), 3);
    EXPECT_EQ(container->soundData(), (std::vector<float>{100 * kStep, -200 * kStep, 300 * kStep}));
}

TEST_F(BatSoundContainerTest, EveryRefusalIsFileFormat) {
    // The first three files are valid WAVs with sample encodings the container does not take:
    // 32-bit float, 32-bit integer and µ-law.
    test::writeSndfileFloat(dir / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 384000, 1,
                            {0.5f, -0.5f});
    test::writeSndfileFloat(dir / "int32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 384000, 1,
                            {0.5f, -0.5f});
    test::writeSndfileRaw(dir / "ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, Bytes(8, 0));
    std::filesystem::create_directory(dir / "folder.raw");
    writeBytes(dir / "text.wav", Bytes{'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    writeBytes(dir / "empty.wav", {});
    // 60 bytes are ten whole frames of three 16-bit channels, so the channel count is the only
    // thing wrong with this file.
    writeBytes(dir / "three-channels.wav", test::refusedWav(3, 44100, 16, Bytes(60, 0)));
    for (const char* name : {"float.wav", "int32.wav", "ulaw.wav", "folder.raw", "missing.raw",
                             "text.wav", "empty.wav", "three-channels.wav"}) {
        // A file that loads gives no error at all and so fails this comparison as well.
        EXPECT_EQ(refusal(name), AudioError::FileFormat) << name;
    }
}

TEST_F(BatSoundContainerTest, UnreadableRawFileIsRefused) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files without read permission";
    writeBytes(dir / "locked.raw", Bytes(10, 0));
    // The folder can still be removed afterwards, since deleting a file needs write permission on
    // its folder, not on the file.
    std::filesystem::permissions(dir / "locked.raw", std::filesystem::perms::none);
    EXPECT_EQ(refusal("locked.raw"), AudioError::FileFormat);
}

// Not enough memory for the float buffer must be a refusal, not a crash. The child process of
// the death test limits its address space so that the buffer (twice the file size) cannot fit.
TEST_F(BatSoundContainerTest, NotEnoughMemoryForTheSamplesIsARefusal) {
#ifdef NOCTIVOX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#else
    // In this style the child starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1 GiB of 16-bit samples are 2^29 floats, or 2 GiB, while the limit below leaves only 1 GiB
    // to map. Sparse, so the file costs no disk space.
    constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
    writeSparse(dir / "big.raw", kFileBytes);
    const std::filesystem::path file = dir / "big.raw";
    auto loadWithLimitedMemory = [&] {
        // The first number in statm is the whole mapped size in pages, the same quantity RLIMIT_AS
        // limits.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        rlimit limit{};
        limit.rlim_cur = used + kFileBytes;
        limit.rlim_max = used + kFileBytes;
        // The exit code tells the outcomes apart: 0 for the expected refusal, 1 when the file
        // loaded after all, 2 for another AudioError, 3 when the limit could not be set. The limit
        // holds for the child only, so the other tests keep their memory.
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            std::_Exit(3);
        try {
            BatSoundContainer container(file, settings);
        } catch (AudioError error) {
            std::_Exit(error == AudioError::FileFormat ? 0 : 2);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(loadWithLimitedMemory(), ::testing::ExitedWithCode(0), "");
#endif
}

// Uses no fixture, as the recordings are only read. It is skipped where their folder does not
// exist.
TEST(RealRecordings, EveryRecordingLoadsWithItsHeaderFrameCount) {
    const std::filesystem::path root = NOCTIVOX_REAL_DATA_DIR;
    if (!std::filesystem::is_directory(root))
        GTEST_SKIP() << "no real recordings at " << root;
    MemorySettingsStore settings;
    int loaded = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The comparison is case-sensitive: a file ending in .WAV is passed over.
        if (entry.path().extension() != ".wav")
            continue;
        // A refused recording throws here and ends the whole test as a failure, leaving the
        // remaining files unchecked.
        const BatSoundContainer container(entry.path(), settings);
        const audioHeader& header = *container.header();
        EXPECT_EQ(header.fileType, FileTypes::windows_wave) << entry.path();
        // Full-spectrum clips and tenfold time-expanded field recordings alike follow the rate
        // rule.
        EXPECT_EQ(header.timeExpansion, header.samplerate < 192000 ? 10 : 1) << entry.path();
        EXPECT_GT(container.sampleCount(), 0) << entry.path();
        EXPECT_EQ(container.sampleCount(), header.sampleCount);
        // libsndfile counts frames from what the file really holds, even where the header
        // declares more.
        EXPECT_LE(container.sampleCount() * header.channelCount * 2,
                  static_cast<std::int64_t>(entry.file_size()));
        // A peak above 0 rules out a file that decoded to plain silence. The upper bound is
        // inclusive because -32768 becomes exactly -1.0.
        float peak = 0.0f;
        for (float v : container.soundData()) peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.0f) << entry.path();
        EXPECT_LE(peak, 1.0f) << entry.path();
        ++loaded;
    }
    // Without this, a folder that exists but holds no .wav file would pass with nothing checked.
    EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace noctivox
