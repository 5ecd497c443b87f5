// Lets a run fix the iteration count of every benchmark from the environment
// (COMLINK_BENCH_ITERATIONS), so that the system calls counted around one run
// can be divided by the iterations exactly: without it the library adds trial
// runs of its own to find a count.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

inline void fixed_iterations(benchmark::internal::Benchmark* b) {
    if (const char* n = std::getenv("COMLINK_BENCH_ITERATIONS"))
        b->Iterations(static_cast<benchmark::IterationCount>(std::atoll(n)));
}
