// For a benchmark whose main goes on to figures of its own after the registered cases: runs
// those cases as BENCHMARK_MAIN would.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

// False when the command line holds an argument the library does not know (it says which).
inline bool run_registered_benchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace bench
