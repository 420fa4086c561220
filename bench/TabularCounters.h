#pragma once

// The main of a benchmark program whose counters read best as a table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace noctivox::bench {

/// Runs the registered benchmarks with their counters as a table, one column each, unless the
/// command line says otherwise (a later --benchmark_counters_tabular wins). Returns main's status.
inline int runWithTabularCounters(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string tabular = "--benchmark_counters_tabular=true";
    args.insert(args.begin() + std::min(argc, 1), tabular.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace noctivox::bench
