// The check that a wait of the library lasts until another thread sets Abort,
// ends soon after it, and meanwhile sleeps in the platform instead of
// spinning: each case runs on a thread of its own, all at once, and its
// thread's CPU time is counted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "comlink.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace waits {

inline double thread_cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}

inline bool aborted(TCom& c) { return __atomic_load_n(&c.Abort, __ATOMIC_RELAXED) != 0; }

struct outcome {
    double wall = 0, cpu = 0;  // seconds, of this thread
};

constexpr std::chrono::milliseconds kAbortAfter{300};

// Runs the call on this thread with Abort set on c by another thread after
// kAbortAfter.
template <class F>
outcome until_aborted(TCom& c, F call) {
    std::thread stop([&] {
        std::this_thread::sleep_for(kAbortAfter);
        __atomic_store_n(&c.Abort, 1, __ATOMIC_RELAXED);
    });
    double cpu_at = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    call();
    outcome o{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              thread_cpu_seconds() - cpu_at};
    stop.join();
    return o;
}

// Sends the block again and again until Abort is seen, so that the sends find
// the line full and wait there.
inline void send_until_aborted(TCom& c, std::vector<unsigned char>& block) {
    for (int i = 0; i < 1000 && !aborted(c); ++i)
        c.SendBytes(block.data(), static_cast<unsigned short>(block.size()));
}

struct wait_case {
    const char* what;
    std::function<bool(outcome&)> run;  // false: the set-up failed
};

// The waits every platform has: queuing beyond a full queue on each channel
// that is not open, a read and sends on a connection of the platform's own
// making (Link: open(), and the channel as member t) and sends into the
// channel's own pipe, the sends of the caller's block.
template <class Link>
std::vector<wait_case> shared_cases(std::vector<unsigned char>& block) {
    return {
        {"serial: queuing beyond a full queue on a port that is not open",
         [&block](outcome& o) {
             TSerial s;
             o = until_aborted(s, [&] { s.BufferBytes(block.data(), 200); });
             return true;
         }},
        {"tcp: a read on a silent connection",
         [](outcome& o) {
             Link l;
             if (!l.open()) return false;
             o = until_aborted(l.t, [&] { l.t.ReadByte(); });
             return true;
         }},
        {"tcp: sends into a connection that nobody reads",
         [&block](outcome& o) {
             Link l;
             if (!l.open()) return false;
             o = until_aborted(l.t, [&] { send_until_aborted(l.t, block); });
             return true;
         }},
        {"tcp: queuing beyond a full queue without a connection",
         [&block](outcome& o) {
             TTcpip t;
             o = until_aborted(t, [&] { t.BufferBytes(block.data(), 200); });
             return true;
         }},
        {"pipe: sends into its own pipe that nobody reads",
         [&block](outcome& o) {
             TPipe p;
             if (p.Initialize() != 1) return false;
             o = until_aborted(p, [&] { send_until_aborted(p, block); });
             return true;
         }},
        {"pipe: queuing beyond a full queue without a write end",
         [&block](outcome& o) {
             TPipe p;
             o = until_aborted(p, [&] { p.BufferBytes(block.data(), 200); });
             return true;
         }},
    };
}

// The shared cases and the platform's own, all at once.
template <std::size_t N>
void check_every_wait(std::vector<wait_case> cases, const wait_case (&own)[N]) {
    cases.insert(cases.end(), own, own + N);
    const std::size_t n = cases.size();
    std::vector<outcome> got(n);
    std::vector<char> ok(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] { ok[i] = cases[i].run(got[i]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < n; ++i) {
        const wait_case& c = cases[i];
        const outcome& o = got[i];
        if (!ok[i]) {
            ADD_FAILURE() << c.what << ": set-up failed";
            continue;
        }
        // Nothing but Abort ends these waits, and it ends them soon.
        EXPECT_GE(o.wall, 0.8 * kAbortAfter.count() / 1000.0) << c.what;
        EXPECT_LT(o.wall, 2.0) << c.what;
        // A spinning wait would keep its thread busy for about all of it.
        EXPECT_LT(o.cpu, 0.25 * o.wall)
            << c.what << ": " << o.cpu << " s of CPU in " << o.wall << " s";
    }
}

}  // namespace waits
