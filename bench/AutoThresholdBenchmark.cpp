// Cost of the "Auto" sensitivity's level: one pass over the searched channel before the search,
// on a minute of recording at 500 kHz (the call search itself is CallFinderBenchmark).
//
// Counter "realtime": seconds of audio measured per second of work.

#include <benchmark/benchmark.h>

#include <vector>

#include "callfinder/CallFinderSensitivity.h"
#include "tests/callfinder/TestSignals.h"

namespace {

using namespace noctivox;

constexpr double kRate = 500000.0;
constexpr double kLengthMs = 60000.0;

void BM_AutoThreshold(benchmark::State& state) {
    // A 4 ms sweep every 100 ms over a -54 dBFS floor.
    const std::vector<float> samples = test::renderCalls(
        kRate, kLengthMs, test::callTrain(600, 20.0, 100.0, 4.0, 80.0, 40.0), 0.002);
    for (auto _ : state) {
        benchmark::DoNotOptimize(autoThreshold(samples, 500));
    }
    state.counters["realtime"] =
        benchmark::Counter(kLengthMs / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AutoThreshold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
