// Cost of deriving the classification parameters of a recording's calls.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurements/CallCSVExporter.h"
#include "measurements/CallMeasurements.h"

namespace {

using noctivox::CallCSVExporter;
using noctivox::CallMeasurements;
using noctivox::FloatMap;

std::string numberedKey(const char* prefix, int number) {
    std::string key = prefix;
    key += std::to_string(number);
    return key;
}

// A 5 ms call as the call finder writes it: 50 contour points 0.1 ms apart, falling steeply
// from about 80 kHz and flattening towards 45 kHz, slightly different for every call.
FloatMap fiveMsCall(int index) {
    const float top = 78.0f + static_cast<float>(index % 7);
    const float bottom = 44.0f + static_cast<float>(index % 5) * 0.5f;
    const int points = 50;
    auto frequency = [&](int k) {
        const float t = static_cast<float>(k) / static_cast<float>(points + 1);
        return bottom + (top - bottom) * std::exp(-4.0f * t);
    };
    FloatMap data;
    data["Start"] = 12.5f + static_cast<float>(index) * 80.0f;
    data["Startsample"] = data["Start"] * 500.0f;
    data["Size"] = 5.0f;
    data["Sizesample"] = 2500.0f;
    data["SFreq"] = frequency(0);
    data["EFreq"] = frequency(points + 1);
    data["IPI"] = index == 0 ? 0.0f : 80.0f;
    for (int k = 1; k <= points; ++k) {
        data[numberedKey("Freq", k)] = frequency(k);
        data[numberedKey("Time", k)] = static_cast<float>(k) * 0.1f;
    }
    return data;
}

std::vector<CallMeasurements> recordingCalls(int count) {
    std::vector<CallMeasurements> calls;
    calls.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) calls.emplace_back(fiveMsCall(i), i + 1);
    return calls;
}

// Every iteration works on fresh copies of the calls, so the cached contour series are
// computed inside the timed part as they are the first time a list is derived. Copying the
// calls in and freeing them (elements and the list's storage) stay outside the timed part:
// freeing a block as large as the list makes the allocator merge the millions of small blocks
// that the calls' dictionaries left behind, work that belongs to whoever frees the calls.
void deriveParameters(benchmark::State& state, bool shortMode) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<CallMeasurements> original = recordingCalls(count);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CallMeasurements> calls = original;
        state.ResumeTiming();
        CallCSVExporter exporter;
        exporter.deriveParameters(calls, shortMode);
        benchmark::DoNotOptimize(calls.data());
        state.PauseTiming();
        std::vector<CallMeasurements>().swap(calls);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_DeriveParametersComplete(benchmark::State& state) {
    deriveParameters(state, false);
}
void BM_DeriveParametersShort(benchmark::State& state) {
    deriveParameters(state, true);
}

// Construction includes the shape (knee, end bend, stretches).
void BM_ConstructCalls(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<FloatMap> data;
    for (int i = 0; i < count; ++i) data.push_back(fiveMsCall(i));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<FloatMap> copies = data;
        std::vector<CallMeasurements> calls;
        calls.reserve(copies.size());
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            calls.emplace_back(std::move(copies[static_cast<std::size_t>(i)]), i + 1);
        }
        benchmark::DoNotOptimize(calls.data());
        state.PauseTiming();
        calls.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(BM_DeriveParametersComplete)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeriveParametersShort)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstructCalls)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // Freed memory stays with the process, as in a long-running application. Otherwise whether
    // the allocator hands the previous iteration's pages back to the system (and the next
    // iteration pays for faulting them in again) depends on where the last block still in use
    // happens to lie, and the figures swing by a factor of two with unrelated changes.
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
