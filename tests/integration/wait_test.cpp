// Every wait of the library against the real OS: each goes on until another
// thread sets Abort, ends soon after it, and meanwhile blocks in the platform
// instead of spinning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "comlink.h"
#include "net.h"
#include "pty.h"

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
bool aborted(TCom& c) { return __atomic_load_n(&c.Abort, __ATOMIC_RELAXED) != 0; }

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct outcome {
    double wall = 0, cpu = 0;  // seconds, of this thread
};

constexpr milliseconds kAbortAfter{300};

// Runs the call on this thread with Abort set on c by another thread after
// kAbortAfter.
template <class F>
outcome until_aborted(TCom& c, F call) {
    std::thread stop([&] {
        std::this_thread::sleep_for(kAbortAfter);
        __atomic_store_n(&c.Abort, 1, __ATOMIC_RELAXED);
    });
    double cpu_at = thread_cpu_seconds();
    auto start = clk::now();
    call();
    outcome o{std::chrono::duration<double>(clk::now() - start).count(),
              thread_cpu_seconds() - cpu_at};
    stop.join();
    return o;
}

std::vector<unsigned char> block(60000, 'w');

// Sends again and again until Abort is seen, so that the sends find the line
// full and wait there.
void send_until_aborted(TCom& c) {
    for (int i = 0; i < 1000 && !aborted(c); ++i)
        c.SendBytes(block.data(), static_cast<unsigned short>(block.size()));
}

struct serial_line {
    Pty pty;
    TSerial s;
    bool open() {
        if (!pty.open()) return false;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", pty.slave.c_str());
        return s.Initialize() == 1;
    }
};

// A connection with small buffers whose peer never reads.
struct tcp_link {
    net::Listener l;
    TTcpip t;
    int peer = -1;
    bool open() {
        char host[] = "127.0.0.1";
        if (!t.ConnectServer(host, l.port)) return false;
        peer = l.accept_one();
        int small = 4096;
        setsockopt(static_cast<int>(t.DataSocket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return peer >= 0;
    }
    ~tcp_link() {
        if (peer >= 0) close(peer);
    }
};

// A pipe channel that writes through the descriptor handed in.
outcome adopted_send(int fd) {
    TPipe p;
    p.ConnectServer(reinterpret_cast<void*>(-1), handle_of(fd));
    return until_aborted(p, [&] { send_until_aborted(p); });  // the destructor closes fd
}

struct wait_case {
    const char* what;
    std::function<bool(outcome&)> run;  // false: the set-up failed
};

const wait_case kCases[] = {
    {"serial: a read on a silent line",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         o = until_aborted(l.s, [&] { l.s.ReadByte(); });
         return true;
     }},
    {"serial: a read on a line that hung up",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         l.pty.close_master();
         o = until_aborted(l.s, [&] { l.s.ReadBytes(block.data(), 100); });
         return true;
     }},
    {"serial: sends into a line that nobody reads",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         o = until_aborted(l.s, [&] { send_until_aborted(l.s); });
         return true;
     }},
    {"serial: a flush into a line that hung up",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         l.pty.close_master();
         l.s.BufferBytes(block.data(), 100);
         o = until_aborted(l.s, [&] { l.s.UnbufferBytes(); });
         return true;
     }},
    {"serial: queuing beyond a full queue on a port that is not open",
     [](outcome& o) {
         TSerial s;
         o = until_aborted(s, [&] { s.BufferBytes(block.data(), 200); });
         return true;
     }},
    {"tcp: a read on a silent connection",
     [](outcome& o) {
         tcp_link l;
         if (!l.open()) return false;
         o = until_aborted(l.t, [&] { l.t.ReadByte(); });
         return true;
     }},
    {"tcp: sends into a connection that nobody reads",
     [](outcome& o) {
         tcp_link l;
         if (!l.open()) return false;
         o = until_aborted(l.t, [&] { send_until_aborted(l.t); });
         return true;
     }},
    {"tcp: queuing into a connection that nobody reads",
     [](outcome& o) {
         tcp_link l;
         if (!l.open()) return false;
         o = until_aborted(l.t, [&] {
             for (int i = 0; i < 1000 && !aborted(l.t); ++i)
                 l.t.BufferBytes(block.data(), static_cast<unsigned short>(block.size()));
         });
         return true;
     }},
    {"tcp: queuing beyond a full queue without a connection",
     [](outcome& o) {
         TTcpip t;
         o = until_aborted(t, [&] { t.BufferBytes(block.data(), 200); });
         return true;
     }},
    {"pipe: sends into its own pipe that nobody reads",
     [](outcome& o) {
         TPipe p;
         if (p.Initialize() != 1) return false;
         o = until_aborted(p, [&] { send_until_aborted(p); });
         return true;
     }},
    {"pipe: sends into a non-blocking pipe handed in that nobody reads",
     [](outcome& o) {
         int fds[2];
         if (pipe(fds) != 0) return false;
         fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
         o = adopted_send(fds[1]);
         close(fds[0]);
         return true;
     }},
    {"pipe: sends through a descriptor whose writes fail (a full device)",
     [](outcome& o) {
         int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return false;
         o = adopted_send(fd);
         return true;
     }},
    {"pipe: sends through a descriptor open only for reading",
     [](outcome& o) {
         int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
         if (fd < 0) return false;
         o = adopted_send(fd);
         return true;
     }},
    {"pipe: queuing beyond a full queue without a write end",
     [](outcome& o) {
         TPipe p;
         o = until_aborted(p, [&] { p.BufferBytes(block.data(), 200); });
         return true;
     }},
};

TEST(Waits, EveryWaitLastsUntilAbortEndsItAndNeverSpins) {
    // All at once, each on a thread of its own; CPU time is counted per thread.
    constexpr std::size_t n = sizeof kCases / sizeof kCases[0];
    outcome got[n];
    bool ok[n];
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] { ok[i] = kCases[i].run(got[i]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < n; ++i) {
        const wait_case& c = kCases[i];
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

}  // namespace
