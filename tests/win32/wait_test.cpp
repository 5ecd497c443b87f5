// Every wait of the DLL: each goes on until another thread sets Abort, ends
// soon after it, and meanwhile sleeps in the platform instead of spinning.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "comlink.h"

namespace {

double thread_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

bool aborted(TCom& c) { return __atomic_load_n(&c.Abort, __ATOMIC_RELAXED) != 0; }

struct outcome {
    double wall = 0, cpu = 0;  // seconds, of this thread
};

constexpr DWORD kAbortAfterMs = 300;

// Runs the call on this thread with Abort set on c by another thread after
// kAbortAfterMs.
template <class F>
outcome until_aborted(TCom& c, F call) {
    std::thread stop([&] {
        Sleep(kAbortAfterMs);
        __atomic_store_n(&c.Abort, 1, __ATOMIC_RELAXED);
    });
    double cpu_at = thread_cpu_seconds();
    DWORD start = GetTickCount();
    call();
    outcome o{(GetTickCount() - start) / 1000.0, thread_cpu_seconds() - cpu_at};
    stop.join();
    return o;
}

std::vector<unsigned char> block(32768, 'w');

// Sends again and again until Abort is seen, so that the sends find the line
// full and wait there.
void send_until_aborted(TCom& c) {
    for (int i = 0; i < 1000 && !aborted(c); ++i)
        c.SendBytes(block.data(), static_cast<unsigned short>(block.size()));
}

// A connection over loopback with small buffers whose peer never reads.
struct tcp_link {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    TTcpip t;
    bool open() {
        WSADATA d;
        if (WSAStartup(0x0101, &d) != 0) return false;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        char host[] = "127.0.0.1";
        if (!t.ConnectServer(host, ntohs(a.sin_port))) return false;
        peer = accept(listener, nullptr, nullptr);
        int small = 4096;
        setsockopt(static_cast<SOCKET>(t.DataSocket), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<char*>(&small), sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
        return peer != INVALID_SOCKET;
    }
    ~tcp_link() {
        if (peer != INVALID_SOCKET) closesocket(peer);
        if (listener != INVALID_SOCKET) closesocket(listener);
        WSACleanup();
    }
};

struct wait_case {
    const char* what;
    std::function<bool(outcome&)> run;  // false: the set-up failed
};

const wait_case kCases[] = {
    // Every call on a port whose USB adapter was pulled out fails at once. A
    // file at its end stands in for it: its reads bring nothing at once, and
    // the driver's receive count cannot be asked.
    {"serial: a read on a port that cannot be asked",
     [](outcome& o) {
         char path[MAX_PATH];
         std::snprintf(path, sizeof path, "comlink-gone-%lu.txt", GetCurrentProcessId());
         HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         {
             TSerial s;
             s.PortHandle = h;  // the destructor closes it
             o = until_aborted(s, [&] { s.ReadByte(); });
         }
         DeleteFileA(path);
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
    {"pipe: queuing beyond a full queue without a write end",
     [](outcome& o) {
         TPipe p;
         o = until_aborted(p, [&] { p.BufferBytes(block.data(), 200); });
         return true;
     }},
};

TEST(WinWaits, EveryWaitLastsUntilAbortEndsItAndNeverSpins) {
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
        EXPECT_GE(o.wall, 0.8 * kAbortAfterMs / 1000.0) << c.what;
        EXPECT_LT(o.wall, 2.0) << c.what;
        // A spinning wait would keep its thread busy for about all of it.
        EXPECT_LT(o.cpu, 0.25 * o.wall)
            << c.what << ": " << o.cpu << " s of CPU in " << o.wall << " s";
    }
}

}  // namespace
