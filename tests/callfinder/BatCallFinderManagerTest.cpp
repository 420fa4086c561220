#include "callfinder/BatCallFinderManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "callfinder/BatCallFinder.h"
#include "callfinder/CallFinderParameters.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"
#include "tests/callfinder/TestSignals.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;
using test::TrueCall;

/// Collects diagnostic lines while alive.
class DiagnosticCapture {
  public:
    // The sink holds this object's address, so a capture must stay where it was created until its
    // destructor runs.
    DiagnosticCapture() {
        setDiagnosticSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Clears the sink rather than bringing back an earlier one, so captures cannot be nested.
    ~DiagnosticCapture() { setDiagnosticSink({}); }
    std::vector<std::string> lines;
};

void expectNear(const std::vector<CallMeasurements>& found, const std::vector<TrueCall>& truth,
                int firstNumber = 1) {
    ASSERT_EQ(found.size(), truth.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const FloatMap& data = found[i].callData;
        EXPECT_EQ(found[i].callNumber, firstNumber + static_cast<int>(i));
        EXPECT_NEAR(data.at("Start"), truth[i].startMs, 0.3);
        EXPECT_NEAR(data.at("Size"), truth[i].durationMs, 0.5);
        EXPECT_NEAR(data.at("SFreq"), truth[i].startKHz, 4.0);
        EXPECT_NEAR(data.at("EFreq"), truth[i].endKHz, 4.0);
    }
}

class BatCallFinderManagerTest : public testing::Test {
  protected:
    test::TemporaryFolder folder;
    MemorySettingsStore settings;
};

TEST_F(BatCallFinderManagerTest, RawRecordingWithCalls) {
    const auto truth = test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0);
    const fs::path file = folder.path() / "500000-1-16-sweeps.raw";
    test::writeRaw(file, test::renderCalls(500000.0, 520.0, truth, 0.002));
    // A mono file ignores the channel setting.
    settings.setValue(keys::kCallFinderPreferredChannel, std::int64_t{1});

    auto manager = std::make_shared<BatCallFinderManager>(settings);
    const CallSearchResult result = manager->findCalls(
        file, detectionLevelFor(CallFinderSensitivity::Middle), kCallFinderSmooth);
    expectNear(result.calls, truth);
    EXPECT_FALSE(result.loadFailed);
    EXPECT_TRUE(result.diagnostics.empty());
    EXPECT_EQ(result.level, 0.015625);
    EXPECT_TRUE(result.bands.empty());
    ASSERT_NE(manager->mySoundContainer(), nullptr);  // kept after the search
    EXPECT_EQ(manager->mySoundContainer()->sampleCount(), 260000);
    EXPECT_EQ(manager->fileURL(), file);
}

TEST_F(BatCallFinderManagerTest, TimeExpandedWavGivesRealTimeValues) {
    // Recorded at 441 kHz and stored slowed tenfold at 44.1 kHz.
    const auto truth = test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0);
    const fs::path file = folder.path() / "44100-1-16-sweeps-te10.wav";
    test::writeWav16(file, 44100, {test::renderCalls(441000.0, 520.0, truth, 0.002)});

    BatCallFinderManager manager(settings);
    const std::vector<CallMeasurements> calls =
        manager.findCalls(file, detectionLevelFor(CallFinderSensitivity::Middle), kCallFinderSmooth)
            .calls;
    expectNear(calls, truth);
    // 441 samples per ms.
    for (const CallMeasurements& call : calls) {
        EXPECT_NEAR(call.callData.at("Startsample") / 441.0f, call.callData.at("Start"), 1e-3);
    }
}

TEST_F(BatCallFinderManagerTest, StereoSearchesOnlyThePreferredChannel) {
    const auto first = test::callTrain(4, 50.0, 100.0, 4.0, 80.0, 40.0);
    const auto second = test::callTrain(4, 80.0, 100.0, 3.0, 60.0, 30.0);
    const auto left = test::renderCalls(500000.0, 450.0, first, 0.002, 1);
    const auto right = test::renderCalls(500000.0, 450.0, second, 0.002, 2);
    const fs::path stereo = folder.path() / "500000-2-16-sweeps.wav";
    const fs::path rightOnly = folder.path() / "500000-1-16-right.wav";
    test::writeWav16(stereo, 500000, {left, right});
    test::writeWav16(rightOnly, 500000, {right});

    const DetectionLevel level = DetectionLevel::fixed(0.015625);
    const auto firstChannel = BatCallFinderManager(settings).findCalls(stereo, level, 20.0).calls;
    expectNear(firstChannel, first);

    settings.setValue(keys::kCallFinderPreferredChannel, std::int64_t{1});
    const auto secondChannel = BatCallFinderManager(settings).findCalls(stereo, level, 20.0).calls;
    // Times count from the channel's start; nothing of the first channel leaks in.
    expectNear(secondChannel, second);

    // Exactly what the second channel gives as a recording of its own.
    const auto alone = BatCallFinderManager(settings).findCalls(rightOnly, level, 20.0).calls;
    ASSERT_EQ(alone.size(), secondChannel.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(alone[i].callData, secondChannel[i].callData) << i;
    }
}

TEST_F(BatCallFinderManagerTest, NotARecording) {
    const fs::path file = folder.path() / "notes.wav";
    std::ofstream(file) << "these are field notes, not sound";
    DiagnosticCapture capture;
    BatCallFinderManager manager(settings);
    const CallSearchResult result = manager.findCalls(file, DetectionLevel::fixed(0.015625), 20.0);
    EXPECT_TRUE(result.calls.empty());
    EXPECT_TRUE(result.loadFailed);
    EXPECT_FALSE(result.level.has_value());
    EXPECT_EQ(manager.mySoundContainer(), nullptr);
    // The error line comes back with the result, for the caller to pass on; the search itself
    // writes nothing to the process-wide sink.
    EXPECT_EQ(result.diagnostics, std::vector<std::string>{"Error finding calls FileFormat"});
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(BatCallFinderManagerTest, SilenceAndUnusableRates) {
    const fs::path silence = folder.path() / "500000-1-16-silence.raw";
    test::writeRaw(silence, std::vector<float>(500000, 0.0f));
    BatCallFinderManager manager(settings);
    const CallSearchResult quiet =
        manager.findCalls(silence, DetectionLevel::fixed(0.015625), 20.0);
    EXPECT_TRUE(quiet.calls.empty());
    EXPECT_FALSE(quiet.loadFailed);
    EXPECT_EQ(quiet.level, 0.015625);

    // 99 Hz (990 Hz taken as slowed tenfold: less than one sample per millisecond) is no rate
    // a recorder writes: the reader refuses the file, and the search says it could not load it
    // rather than that it holds no calls.
    std::vector<float> loud(2000, 0.0f);
    test::addTone(loud, 99.0, 10.0, 0.5, 0, 2000);
    const fs::path slow = folder.path() / "99-1-16-tone.wav";
    test::writeWav16(slow, 99, {loud});
    BatCallFinderManager slowManager(settings);
    const CallSearchResult slowResult =
        slowManager.findCalls(slow, DetectionLevel::fixed(0.015625), 20.0);
    EXPECT_TRUE(slowResult.calls.empty());
    EXPECT_TRUE(slowResult.loadFailed);
}

// ---------------------------------------------------------------------------------------------
// The "Auto" sensitivity: the level comes from the searched channel's noise floor

// A train of sweeps peaking at `peak` over white noise of RMS `noiseSigma`.
std::vector<float> trainAt(const std::vector<TrueCall>& truth, double peak, double noiseSigma,
                           std::size_t channelLength = 260000) {
    // Rendered without noise, so that the scaling below changes the calls only and noiseSigma
    // keeps its absolute meaning.
    std::vector<float> samples = test::renderCalls(500000.0, 520.0, truth, 0.0);
    // Pads with silence or cuts, so that the channels of a stereo file can be given equal lengths.
    samples.resize(channelLength, 0.0f);
    // Rendered calls peak at 0.3, so a peak of 0.003 gives a factor of 0.01. A peak of 0 erases
    // the calls and leaves pure noise.
    const auto scale = static_cast<float>(peak / 0.3);
    for (float& sample : samples) sample *= scale;
    test::addNoise(samples, noiseSigma, 11);
    return samples;
}

TEST_F(BatCallFinderManagerTest, AutoFindsQuietCallsThatMidMisses) {
    // Calls peaking at -50 dBFS over a -70 dBFS floor: below the middle and the high level.
    const auto truth = test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0);
    const fs::path file = folder.path() / "500000-1-16-quiet-sweeps.raw";
    test::writeRaw(file, trainAt(truth, 0.003, 0.0003));

    using S = CallFinderSensitivity;
    const CallSearchResult mid = BatCallFinderManager(settings).findCalls(
        file, detectionLevelFor(S::Middle), kCallFinderSmooth);
    EXPECT_TRUE(mid.calls.empty());
    EXPECT_EQ(mid.level, 0.015625);
    EXPECT_TRUE(BatCallFinderManager(settings)
                    .findCalls(file, detectionLevelFor(S::High), kCallFinderSmooth)
                    .calls.empty());

    BatCallFinderManager automatic(settings);
    const CallSearchResult result =
        automatic.findCalls(file, detectionLevelFor(S::Auto), kCallFinderSmooth);
    expectNear(result.calls, truth);
    // The level handed to the finder sits a few times above the -70 dBFS floor.
    ASSERT_TRUE(result.level.has_value());
    EXPECT_GT(*result.level, 0.0003);
    EXPECT_LT(*result.level, 0.00390625);
    EXPECT_EQ(*result.level, autoThreshold(automatic.mySoundContainer()->soundData(), 500));
    // The whole channel's search comes first among the searches reported.
    ASSERT_FALSE(result.bands.empty());
    EXPECT_TRUE(result.bands.front().wholeRecording);
    EXPECT_EQ(result.bands.front().level, *result.level);
}

TEST_F(BatCallFinderManagerTest, AutoAddsNothingToALoudRecording) {
    const auto truth = test::callTrain(5, 40.0, 100.0, 4.0, 80.0, 40.0);
    // Loud calls over a -48 dBFS floor, and a recording of that floor alone.
    const struct {
        const char* name;
        double peak;
        std::size_t expected;
    } table[] = {{"500000-1-16-loud-sweeps.raw", 0.3, truth.size()},
                 {"500000-1-16-loud-noise.raw", 0.0, 0}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const fs::path file = folder.path() / row.name;
        test::writeRaw(file, trainAt(truth, row.peak, 0.004));
        const CallSearchResult result = BatCallFinderManager(settings).findCalls(
            file, DetectionLevel::derived(), kCallFinderSmooth);
        EXPECT_EQ(result.calls.size(), row.expected);
        if (row.expected > 0)
            expectNear(result.calls, truth);
        // Above the middle level: a floor this loud would give "High" a wall of crossings.
        ASSERT_TRUE(result.level.has_value());
        EXPECT_GT(*result.level, 0.00390625);
    }
}

TEST_F(BatCallFinderManagerTest, AutoMeasuresTheChannelItSearches) {
    // First channel: a loud floor; second: quiet calls over a quiet floor.
    const auto truth = test::callTrain(4, 40.0, 100.0, 4.0, 80.0, 40.0);
    std::vector<float> loudFloor(260000, 0.0f);
    test::addNoise(loudFloor, 0.01, 5);
    const fs::path file = folder.path() / "500000-2-16-quiet-second.wav";
    test::writeWav16(file, 500000, {loudFloor, trainAt(truth, 0.0056, 0.0003)});

    const CallSearchResult first = BatCallFinderManager(settings).findCalls(
        file, DetectionLevel::derived(), kCallFinderSmooth);
    ASSERT_TRUE(first.level.has_value());
    EXPECT_GT(*first.level, 0.015);

    settings.setValue(keys::kCallFinderPreferredChannel, std::int64_t{1});
    const CallSearchResult second = BatCallFinderManager(settings).findCalls(
        file, DetectionLevel::derived(), kCallFinderSmooth);
    ASSERT_TRUE(second.level.has_value());
    EXPECT_LT(*second.level, 0.00390625);
    EXPECT_EQ(second.calls.size(), truth.size());
}

TEST_F(BatCallFinderManagerTest, CallsFarIntoALongChannel) {
    // At 500 kHz: past sample 2^23 (16.8 s) a float holds positions only to whole samples (the
    // crossings' periods, and so the frequencies, go wrong), past 2^24 (33.55 s) not even every
    // sample (calls were lost). The calls of each case all lie beyond its mark.
    constexpr double kRate = 500000.0;
    for (const double firstMs : {16800.0, 33570.0}) {
        SCOPED_TRACE("calls from " + std::to_string(firstMs) + " ms");
        const auto truth = test::callTrain(26, firstMs, 100.0, 4.0, 80.0, 40.0);
        const fs::path file = folder.path() / "500000-1-16-long-sweeps.raw";
        test::writeRaw(file, test::renderCalls(kRate, firstMs + 2630.0, truth, 0.002));

        using S = CallFinderSensitivity;
        // At "High" the light noise cuts the odd sweep short wherever it lies: there only the
        // calls and their starts are checked.
        const struct {
            S sensitivity;
            bool wholeCalls;
        } table[] = {{S::Low, true}, {S::Middle, true}, {S::High, false}, {S::Auto, true}};
        BatCallFinderManager manager(settings);
        for (const auto& row : table) {
            SCOPED_TRACE("sensitivity " + std::to_string(static_cast<int>(row.sensitivity)));
            const CallSearchResult result =
                manager.findCalls(file, detectionLevelFor(row.sensitivity), kCallFinderSmooth);
            // "High" also takes the odd burst of the noise before the train for a call.
            std::vector<CallMeasurements> calls = result.calls;
            std::erase_if(calls, [&](const CallMeasurements& call) {
                return call.callData.at("Start") < firstMs - 50.0;
            });
            const auto before = static_cast<int>(result.calls.size() - calls.size());
            if (row.wholeCalls)
                expectNear(calls, truth, before + 1);
            EXPECT_EQ(calls.size(), truth.size());
            for (std::size_t i = 0; i < std::min(calls.size(), truth.size()); ++i) {
                EXPECT_NEAR(calls[i].callData.at("Start"), truth[i].startMs, 0.3);
                // Rounded to the 32-bit field, which holds every second sample past 2^24.
                EXPECT_NEAR(calls[i].callData.at("Startsample"),
                            truth[i].startMs * kRate / 1000.0, 0.3 * kRate / 1000.0);
                if (i > 0) {
                    EXPECT_NEAR(calls[i].callData.at("IPI"), 100.0, 0.3);
                }
            }
        }

        // The plain loops and the fast paths measure them alike there too.
        std::vector<CallMeasurements> results[2];
        for (const bool fast : {false, true}) {
            CallFinderParameters parameters = callFinderParameters(settings);
            parameters.setSampleRate(kRate);
            parameters.zfthreshold = 0.015625;
            parameters.smooth = kCallFinderSmooth;
            parameters.fastPaths = fast;
            results[fast ? 1 : 0] = BatCallFinder(parameters, &manager)
                                        .detectCalls(0, manager.mySoundContainer()->sampleCount());
        }
        ASSERT_EQ(results[0].size(), truth.size());
        ASSERT_EQ(results[1].size(), truth.size());
        for (std::size_t i = 0; i < truth.size(); ++i) {
            EXPECT_EQ(results[0][i].callData, results[1][i].callData);
        }
    }
}

TEST_F(BatCallFinderManagerTest, AutoKeepsTheLeastGapBetweenCallsInTimeAtEveryRate) {
    // Pipistrelle sweeps every 70 ms (65 ms from one's end to the next one's start). The
    // least gap of 50 ms, as 25000 samples, is 100 ms at 250 kHz: "Mid" keeps those samples and
    // with them every other call; "Auto" keeps the 50 ms. A stored gap of 20 ms is 20 ms too.
    const struct {
        const char* name;
        std::uint32_t fileRate;
        double intervalMs;
        std::int64_t storedGapMs;  // 0: none stored
    } table[] = {{"250 kHz", 250000, 70.0, 0},
                 {"250 kHz time-expanded tenfold", 25000, 70.0, 0},
                 {"250 kHz, 20 ms stored", 250000, 40.0, 20}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        MemorySettingsStore stored;
        if (row.storedGapMs > 0)
            stored.setValue(keys::kCallFinderMinimumCallIntervall, row.storedGapMs);
        const auto truth = test::callTrain(16, 20.0, row.intervalMs, 5.0, 65.0, 46.0);
        const double lengthMs = 20.0 + 16.0 * row.intervalMs + 30.0;
        const fs::path file = folder.path() / (std::to_string(row.fileRate) + "-train.wav");
        test::writeWav16(file, row.fileRate,
                         {test::renderCalls(250000.0, lengthMs, truth, 0.001, 4)});

        // Each call once, whole; at a quarter of the finder's 500 kHz its frequencies are
        // measured less closely than its times.
        const auto expectWhole = [](const std::vector<CallMeasurements>& found,
                                    const std::vector<TrueCall>& calls) {
            ASSERT_EQ(found.size(), calls.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                SCOPED_TRACE("call " + std::to_string(i + 1));
                EXPECT_NEAR(found[i].callData.at("Start"), calls[i].startMs, 0.3);
                EXPECT_NEAR(found[i].callData.at("Size"), calls[i].durationMs, 0.5);
            }
        };
        const CallSearchResult automatic = BatCallFinderManager(stored).findCalls(
            file, detectionLevelFor(CallFinderSensitivity::Auto), kCallFinderSmooth);
        expectWhole(automatic.calls, truth);

        // "Mid" holds back each call that follows a kept one: the first, third, fifth ... stay.
        std::vector<TrueCall> everyOther;
        for (std::size_t i = 0; i < truth.size(); i += 2) everyOther.push_back(truth[i]);
        const CallSearchResult mid = BatCallFinderManager(stored).findCalls(
            file, detectionLevelFor(CallFinderSensitivity::Middle), kCallFinderSmooth);
        expectWhole(mid.calls, everyOther);
    }
}

// ---------------------------------------------------------------------------------------------
// Real recordings (not part of the repository; skipped when absent)

struct SpeciesRange {
    // Compared with the bare file name, so the folder a recording lies in does not matter. Both
    // frequency bounds are inclusive.
    std::string_view file;
    float endLowKHz;
    float endHighKHz;
};

TEST(BatCallFinderRealRecordings, CallsLookLikeTheSpecies) {
    const fs::path root = NOCTIVOX_REAL_DATA_DIR;
    if (!fs::is_directory(root)) {
        GTEST_SKIP() << "no real recordings at " << root;
    }
    // Median end frequency ranges of the search-phase calls of the species in the file names.
    const std::vector<SpeciesRange> ranges = {
        {"barbar-20220528_215208.wav", 25.0f, 45.0f},    // Barbastella barbastellus
        {"myonat-20220708_22135.wav", 15.0f, 40.0f},     // Myotis nattereri
        {"pippyg-20220413_210005.wav", 50.0f, 62.0f},    // Pipistrellus pygmaeus
        {"rhihip-20220708_221809.wav", 100.0f, 116.0f},  // Rhinolophus hipposideros
        {"Natterers.wav", 15.0f, 40.0f},
        {"GreaterHorseshoe.wav", 75.0f, 86.0f},
        {"Long_Eared.wav", 20.0f, 35.0f},
        {"Serotine.wav", 20.0f, 35.0f},
        {"NoctuleFeedingBuzz.wav", 15.0f, 28.0f},
    };
    MemorySettingsStore settings;
    int searched = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The unlabelled field recordings hold insects and noise as well as bats: only the
        // species-named clips are held to bat-like call measurements.
        if (entry.path().extension() != ".wav" ||
            entry.path().parent_path().filename() == "field_unlabelled")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++searched;
        const CallSearchResult result = BatCallFinderManager(settings).findCalls(
            entry.path(), detectionLevelFor(CallFinderSensitivity::High), 20.0);
        EXPECT_FALSE(result.loadFailed);
        if (result.calls.empty())
            continue;
        std::vector<float> ends;
        for (const CallMeasurements& call : result.calls) {
            const FloatMap& data = call.callData;
            EXPECT_GE(data.at("Size"), 0.75f);
            EXPECT_LT(data.at("Size"), 100.0f);
            EXPECT_GE(data.at("Start"), 0.0f);
            EXPECT_GT(data.at("SFreq"), 10.0f);
            EXPECT_LT(data.at("SFreq"), 150.0f);
            ends.push_back(data.at("EFreq"));
        }
        std::sort(ends.begin(), ends.end());
        const float medianEnd = ends[ends.size() / 2];
        for (const SpeciesRange& range : ranges) {
            if (entry.path().filename() == range.file) {
                EXPECT_GE(medianEnd, range.endLowKHz);
                EXPECT_LE(medianEnd, range.endHighKHz);
            }
        }
    }
    EXPECT_GT(searched, 0);
}

TEST(BatCallFinderRealRecordings, FastPathsGiveTheSameCalls) {
    const fs::path root = NOCTIVOX_REAL_DATA_DIR;
    if (!fs::is_directory(root)) {
        GTEST_SKIP() << "no real recordings at " << root;
    }
    MemorySettingsStore settings;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".wav")
            continue;
        SCOPED_TRACE(entry.path().string());
        const BatSoundContainer container(entry.path(), settings);
        const test::VectorDelegate delegate(container.soundData());
        for (const double threshold : {0.0625, 0.015625, 0.00390625}) {
            std::vector<CallMeasurements> results[2];
            for (const bool fast : {false, true}) {
                CallFinderParameters parameters = callFinderParameters(settings);
                parameters.setSampleRate(container.header()->samplerate *
                                         container.header()->timeExpansion);
                parameters.zfthreshold = threshold;
                parameters.smooth = 20.0;
                parameters.fastPaths = fast;
                results[fast ? 1 : 0] =
                    BatCallFinder(parameters, &delegate).detectCalls(0, container.sampleCount());
            }
            ASSERT_EQ(results[0].size(), results[1].size());
            for (std::size_t i = 0; i < results[0].size(); ++i) {
                EXPECT_EQ(results[0][i].callData, results[1][i].callData);
            }
        }
    }
}

}  // namespace
}  // namespace noctivox
