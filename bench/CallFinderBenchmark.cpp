// Call search speed on a minute of recording at 500 kHz: the finder runs on every recording a
// user opens and on whole nights of them in batch.
//
// Counter "realtime": seconds of audio searched per second of work.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "callfinder/AutoBandSearch.h"
#include "callfinder/BandSearch.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"

namespace {

namespace fs = std::filesystem;
using namespace noctivox;

constexpr double kRate = 500000.0;
constexpr double kLengthMs = 60000.0;
constexpr double kLengthSeconds = kLengthMs / 1000.0;

enum class Content { CallTrain, NoiseOnly, DigitalSilence };

std::vector<float> signalFor(Content content) {
    switch (content) {
        case Content::CallTrain:
            // A 4 ms sweep every 100 ms in light noise (about −54 dBFS).
            return test::renderCalls(kRate, kLengthMs,
                                     test::callTrain(600, 20.0, 100.0, 4.0, 80.0, 40.0), 0.002);
        case Content::NoiseOnly:
            return test::renderCalls(kRate, kLengthMs, {}, 0.002);
        case Content::DigitalSilence:
            break;
    }
    return std::vector<float>(static_cast<std::size_t>(kLengthMs * kRate / 1000.0), 0.0f);
}

/// The benchmark recordings, written once as raw files into a temporary folder.
const fs::path& recording(Content content) {
    static test::TemporaryFolder folder;
    static const fs::path files[] = {folder.path() / "500000-1-16-calltrain-60s.raw",
                                     folder.path() / "500000-1-16-noise-60s.raw",
                                     folder.path() / "500000-1-16-silence-60s.raw"};
    const fs::path& file = files[static_cast<int>(content)];
    if (!fs::exists(file)) {
        test::writeRaw(file, signalFor(content));
    }
    return file;
}

void reportRealTime(benchmark::State& state) {
    state.counters["realtime"] =
        benchmark::Counter(kLengthSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

/// Large sample buffers are kept from one recording for the next on the same thread (see
/// BatSoundContainer). With `fresh`, the kept buffer is taken by another container outside the
/// timing, so the recording measured gets a new one, as the first recording of a process does.
class FreshBuffer {
  public:
    FreshBuffer(benchmark::State& state, const fs::path& file, const SettingsStore& settings,
                bool fresh) {
        if (fresh) {
            state.PauseTiming();
            holder_ = std::make_unique<BatSoundContainer>(file, settings);
            state.ResumeTiming();
        }
    }

    /// Lets the holder go outside the timing.
    void release(benchmark::State& state) {
        if (holder_) {
            state.PauseTiming();
            holder_.reset();
            state.ResumeTiming();
        }
    }

  private:
    std::unique_ptr<BatSoundContainer> holder_;
};

/// Load, search and measure, as the application does on opening a recording, at the
/// sensitivity `sensitivity` (1 "Mid", 2 "High", 3 "Auto": the whole recording and three bands).
void BM_FindCalls(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    const bool fresh = state.range(1) != 0;
    const DetectionLevel level =
        detectionLevelFor(sensitivityFromStored(state.range(2)));
    const fs::path& file = recording(content);
    MemorySettingsStore settings;
    std::size_t calls = 0;
    for (auto _ : state) {
        FreshBuffer buffer(state, file, settings, fresh);
        {
            BatCallFinderManager manager(settings);
            calls = manager.findCalls(file, level, 20.0).calls.size();
            benchmark::DoNotOptimize(calls);
        }
        buffer.release(state);
    }
    state.counters["calls"] = static_cast<double>(calls);
    reportRealTime(state);
}
BENCHMARK(BM_FindCalls)
    ->ArgNames({"content", "fresh", "sensitivity"})
    ->ArgsProduct({{static_cast<int>(Content::CallTrain), static_cast<int>(Content::NoiseOnly),
                    static_cast<int>(Content::DigitalSilence)},
                   {0, 1},
                   {1, 2, storedValue(CallFinderSensitivity::Auto)}})
    ->Unit(benchmark::kMillisecond);

/// BM_FindCalls on a minute recorded at `rate` kHz (a WAV file): a 4 ms sweep every 100 ms, or
/// a lesser horseshoe bat's 40 ms call at 105 kHz every 150 ms, in light noise; or the noise
/// alone. At 250 kHz the horseshoe bats' band of "Auto" is searched at twice the rate.
void BM_FindCallsAtRate(benchmark::State& state) {
    const auto content = state.range(0);
    const auto rateHz = static_cast<std::uint32_t>(state.range(1) * 1000);
    const DetectionLevel level = detectionLevelFor(sensitivityFromStored(state.range(2)));
    static test::TemporaryFolder folder;
    const fs::path file =
        folder.path() / ("rate-" + std::to_string(rateHz) + "-" + std::to_string(content) + ".wav");
    if (!fs::exists(file)) {
        const double rate = static_cast<double>(rateHz);
        std::vector<float> samples;
        if (content == 0) {
            samples = test::renderCalls(rate, kLengthMs,
                                        test::callTrain(600, 20.0, 100.0, 4.0, 80.0, 40.0), 0.002);
        } else {
            samples = test::renderCalls(rate, kLengthMs, {}, 0.002);
            if (content == 1) {
                for (int i = 0; i < 400; ++i)
                    test::addTone(samples, rate, 105000.0, 0.05,
                                  static_cast<std::int64_t>((20.0 + 150.0 * i) * rate / 1000.0),
                                  static_cast<std::int64_t>(40.0 * rate / 1000.0));
            }
        }
        test::writeWav16(file, rateHz, {samples});
    }
    MemorySettingsStore settings;
    std::size_t calls = 0;
    for (auto _ : state) {
        BatCallFinderManager manager(settings);
        calls = manager.findCalls(file, level, 20.0).calls.size();
        benchmark::DoNotOptimize(calls);
    }
    state.counters["calls"] = static_cast<double>(calls);
    reportRealTime(state);
}
BENCHMARK(BM_FindCallsAtRate)
    ->ArgNames({"content", "kHz", "sensitivity"})
    ->ArgsProduct({{0, 1, 2}, {250, 500}, {1, storedValue(CallFinderSensitivity::Auto)}})
    ->Unit(benchmark::kMillisecond);

/// The search and measurement alone, on samples already in memory.
void BM_DetectCalls(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    MemorySettingsStore settings;
    const test::VectorDelegate delegate(test::quantised(signalFor(content)));
    const auto count = static_cast<std::int64_t>(delegate.soundData().size());
    std::size_t calls = 0;
    for (auto _ : state) {
        CallFinderParameters parameters = callFinderParameters(settings);
        parameters.zfthreshold = 0.015625;
        parameters.smooth = 20.0;
        BatCallFinder finder(parameters, &delegate);
        calls = finder.detectCalls(0, count).size();
        benchmark::DoNotOptimize(calls);
    }
    state.counters["calls"] = static_cast<double>(calls);
    reportRealTime(state);
}
BENCHMARK(BM_DetectCalls)
    ->ArgName("content")
    ->Arg(static_cast<int>(Content::CallTrain))
    ->Arg(static_cast<int>(Content::NoiseOnly))
    ->Arg(static_cast<int>(Content::DigitalSilence))
    ->Unit(benchmark::kMillisecond);

/// The band filter of "Auto" over a minute of noise: its three bands together (`together`
/// 1), as the band searches run it, or one band after another.
void BM_BandPass(benchmark::State& state) {
    const bool together = state.range(0) != 0;
    const std::vector<float> samples = test::quantised(signalFor(Content::NoiseOnly));
    const std::vector<SearchBand> bands = searchBandsFor(static_cast<std::int64_t>(kRate / 1000.0));
    std::vector<std::vector<float>> filtered(bands.size(), std::vector<float>(samples.size()));
    std::vector<std::span<float>> outputs(filtered.begin(), filtered.end());
    for (auto _ : state) {
        if (together) {
            bandPassEach(samples, bands, kRate / 1000.0, outputs);
        } else {
            for (std::size_t b = 0; b < bands.size(); ++b)
                bandPass(samples, bands[b], kRate / 1000.0, outputs[b]);
        }
        benchmark::DoNotOptimize(filtered.front().data());
    }
    reportRealTime(state);
}
BENCHMARK(BM_BandPass)->ArgName("together")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/// The band searches of "Auto" alone (filtering, levels, gains, searches, band noise), on
/// samples already in memory, after the whole-recording search (outside the timing) whose
/// calls they are handed, as the driver does.
void BM_SearchEachBand(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    const std::vector<float> samples = test::quantised(signalFor(content));
    const auto count = static_cast<std::int64_t>(samples.size());
    CallFinderParameters parameters = callFinderParameters(MemorySettingsStore());
    parameters.setSampleRate(static_cast<std::int64_t>(kRate));
    parameters.smooth = kCallFinderSmooth;
    parameters.zfthreshold = autoThreshold(samples, parameters.sampleFactor);
    parameters.filters.intervalsByFrequency = true;
    const test::VectorDelegate delegate(samples, true);
    BatCallFinder finder(parameters, &delegate);
    const std::vector<CallMeasurements> whole = finder.detectCalls(0, count);
    BandSearchSetup setup;
    setup.count = count;
    setup.wholeChannel = whole;
    std::size_t calls = 0;
    for (auto _ : state) {
        std::vector<BandSearchReport> reports;
        calls = 0;
        for (const std::vector<CallMeasurements>& band :
             searchEachBand(parameters, samples, setup, reports))
            calls += band.size();
        benchmark::DoNotOptimize(calls);
    }
    state.counters["calls"] = static_cast<double>(calls);
    reportRealTime(state);
}
BENCHMARK(BM_SearchEachBand)
    ->ArgName("content")
    ->Arg(static_cast<int>(Content::CallTrain))
    ->Arg(static_cast<int>(Content::NoiseOnly))
    ->Unit(benchmark::kMillisecond);

/// Loading alone (reading and converting the samples), for comparison.
void BM_LoadRecording(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    const fs::path& file = recording(Content::CallTrain);
    MemorySettingsStore settings;
    for (auto _ : state) {
        FreshBuffer buffer(state, file, settings, fresh);
        {
            BatSoundContainer container(file, settings);
            benchmark::DoNotOptimize(container.soundData().data());
        }
        buffer.release(state);
    }
    reportRealTime(state);
}
BENCHMARK(BM_LoadRecording)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
