/*
 * Times the synthesis of ten-second recordings and reports the throughput in samples. One shared
 * function fills the options once from its arguments, then makes a recording with a new seed in
 * each iteration; the registrations below it choose label, situation, rate and time expansion.
 * Time expansion 10 also selects the WAV format, other values the raw one.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "synthesis/RecordingSynthesizer.h"

namespace {

using noctivox::synthesis::RecordingFormat;
using noctivox::synthesis::Situation;
using noctivox::synthesis::SynthesisOptions;

// A 10 s recording at 500 kHz (5 million samples), as the training pipeline makes them by the
// hundred: the label decides how much of it is call (pipistrelles about 5 %, horseshoe bats
// about half).
void synthesizeTenSeconds(benchmark::State& state, const char* label, Situation situation,
                          std::int64_t rate, int timeExpansion) {
    SynthesisOptions options;
    options.label = label;
    options.situation = situation;
    options.format = timeExpansion == 10 ? RecordingFormat::Wav : RecordingFormat::Raw;
    options.sampleRate = rate;
    options.timeExpansion = timeExpansion;
    options.durationSeconds = 10.0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        // A new seed per iteration averages the time over different recordings; counting from 1
        // gives repeated runs the same sequence.
        options.seed = seed++;
        std::string error;
        auto recording = noctivox::synthesis::synthesizeRecording(options, error);
        if (!recording)
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(recording);
    }
    // Items are samples: 500000 Hz unexpanded counts 5,000,000 per iteration, 44100 Hz expanded
    // ten times counts 4,410,000.
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(10.0 * rate * timeExpansion));
}

BENCHMARK_CAPTURE(synthesizeTenSeconds, pipistrellus_edge_raw, "pipistrellus", Situation::Edge,
                  500000, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthesizeTenSeconds, daubentonii_clutter_raw, "daubentonii", Situation::Clutter,
                  500000, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthesizeTenSeconds, Rhinolophus_open_raw, "Rhinolophus", Situation::Open,
                  500000, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthesizeTenSeconds, Stoerung_raw, "Stoerung", Situation::Edge, 500000, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(synthesizeTenSeconds, noctula_open_wav_te10, "noctula", Situation::Open, 44100,
                  10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
