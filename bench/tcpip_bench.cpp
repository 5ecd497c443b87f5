// The TCP channel over loopback against raw send/recv of the same sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "comlink.h"
#include "fixed.h"
#include "hand_buffer.h"
#include "idle.h"
#include "net.h"

namespace {

constexpr std::size_t kReadSize = 2048;  // what one receive step asks for
constexpr std::size_t kSendBlock = 60000;

// A connected pair over loopback: `mine` for the code measured, `peer` for
// a helper thread that feeds, drains or echoes.
struct Pair {
    net::Listener l;
    int mine = net::connect_to(l.port);
    int peer = l.accept_one();
    ~Pair() {
        if (mine >= 0) close(mine);
        if (peer >= 0) close(peer);
    }
};

// A pair whose own end is handed in to a TTcpip, which closes it.
struct Linked : Pair {
    TTcpip t;
    Linked() {
        t.Initialize(0, static_cast<unsigned short>(mine));
        mine = -1;
    }
};

// Runs on the peer until stopped: writes without pause, reads and discards,
// or echoes each byte. drain_in_passes reads in passes a few microseconds
// apart instead of waiting in poll, so that no small send pays for waking it
// (the same for both sides, but it made them vary by tens of percent); large
// sends keep the drain that waits, which keeps up with them.
struct Helper {
    enum kind { feed, drain, drain_in_passes, echo };
    std::atomic<bool> stop{false};
    std::thread t;
    Helper(int fd, kind k)
        : t([this, fd, k] {
              std::vector<unsigned char> buf(65536, 'f');
              while (k == drain_in_passes && !stop.load(std::memory_order_relaxed)) {
                  ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                  if (r == 0 || (r < 0 && errno != EAGAIN)) return;
                  if (r < static_cast<ssize_t>(buf.size()))
                      std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
              while (!stop.load(std::memory_order_relaxed)) {
                  pollfd p{fd, static_cast<short>(k == feed ? POLLOUT : POLLIN), 0};
                  if (poll(&p, 1, 10) <= 0) continue;
                  ssize_t r = k == feed ? send(fd, buf.data(), buf.size(), MSG_NOSIGNAL)
                                        : recv(fd, buf.data(), k == echo ? 1 : buf.size(), 0);
                  if (r <= 0) break;
                  if (k == echo) send(fd, buf.data(), 1, MSG_NOSIGNAL);
              }
          }) {}
    ~Helper() {
        stop = true;
        t.join();
    }
};

void BM_TcpRead_Raw(benchmark::State& state) {
    Pair p;
    Helper h(p.peer, Helper::feed);
    std::vector<unsigned char> buf(kReadSize);
    std::size_t total = 0;
    for (auto _ : state) total += static_cast<std::size_t>(recv(p.mine, buf.data(), buf.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_TcpRead_TTcpip(benchmark::State& state) {
    Linked p;
    TTcpip& t = p.t;
    Helper h(p.peer, Helper::feed);
    std::vector<unsigned char> buf(kReadSize);
    std::size_t total = 0;
    for (auto _ : state) total += t.ReadBytes(buf.data(), kReadSize);
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_TcpSend_Raw(benchmark::State& state) {
    Pair p;
    Helper h(p.peer, Helper::drain);
    std::vector<unsigned char> block(kSendBlock, 's');
    for (auto _ : state) net::write_all(p.mine, block.data(), block.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSendBlock));
}

void BM_TcpSend_TTcpip(benchmark::State& state) {
    Linked p;
    TTcpip& t = p.t;
    Helper h(p.peer, Helper::drain);
    std::vector<unsigned char> block(kSendBlock, 's');
    for (auto _ : state) t.SendBytes(block.data(), kSendBlock);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSendBlock));
}

void BM_TcpRoundTrip_Raw(benchmark::State& state) {
    Pair p;
    Helper h(p.peer, Helper::echo);
    unsigned char b = 'e';
    for (auto _ : state) {
        send(p.mine, &b, 1, MSG_NOSIGNAL);
        recv(p.mine, &b, 1, 0);
    }
}

void BM_TcpRoundTrip_TTcpip(benchmark::State& state) {
    Linked p;
    TTcpip& t = p.t;
    Helper h(p.peer, Helper::echo);
    for (auto _ : state) {
        t.SendByte('e');
        benchmark::DoNotOptimize(t.ReadByte());
    }
}

// What a program without the channel's queue sends: a 128-byte buffer of its
// own, flushed with one send() when full.
void BM_TcpByte_Raw(benchmark::State& state) {
    Pair p;
    Helper h(p.peer, Helper::drain_in_passes);
    HandBuffer hb(p.mine,
                  [](int fd, const unsigned char* b, std::size_t n) { net::write_all(fd, b, n); });
    for (auto _ : state) hb.put('b');
    hb.flush();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TcpByte_TTcpip(benchmark::State& state) {
    Linked p;
    TTcpip& t = p.t;
    Helper h(p.peer, Helper::drain_in_passes);
    for (auto _ : state) t.BufferByte('b');
    t.UnbufferBytes();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TcpIdle_TTcpip(benchmark::State& state) {
    Linked p;
    TTcpip& t = p.t;
    measure_idle(state, t, [&] { t.ReadByte(); });
}

}  // namespace

BENCHMARK(BM_TcpRead_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpRead_TTcpip)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpSend_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpSend_TTcpip)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpRoundTrip_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpRoundTrip_TTcpip)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpByte_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpByte_TTcpip)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_TcpIdle_TTcpip)->Iterations(5)->UseRealTime();
