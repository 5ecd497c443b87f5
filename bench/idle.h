// Measures what an idle wait costs: the CPU that a blocked read burns while
// nothing arrives, and how soon it returns once another thread sets Abort.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "comlink.h"

inline double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs read() on a silent channel for idle_ms, then sets Abort; reports the
// waiting thread's CPU share and the delay from Abort to return.
template <class Read>
void measure_idle(benchmark::State& state, TCom& ch, Read read, int idle_ms = 200) {
    double cpu = 0, wall = 0, abort_latency = 0;
    for (auto _ : state) {
        __atomic_store_n(&ch.Abort, 0, __ATOMIC_RELAXED);
        std::chrono::steady_clock::time_point set_at;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
            set_at = std::chrono::steady_clock::now();
            __atomic_store_n(&ch.Abort, 1, __ATOMIC_RELAXED);
        });
        auto start = std::chrono::steady_clock::now();
        double c0 = thread_cpu_seconds();
        read();
        double c1 = thread_cpu_seconds();
        auto end = std::chrono::steady_clock::now();
        t.join();
        cpu += c1 - c0;
        wall += std::chrono::duration<double>(end - start).count();
        abort_latency += std::chrono::duration<double, std::milli>(end - set_at).count();
    }
    state.counters["cpu_share"] = cpu / wall;
    state.counters["abort_ms"] = abort_latency / static_cast<double>(state.iterations());
    __atomic_store_n(&ch.Abort, 0, __ATOMIC_RELAXED);
}
