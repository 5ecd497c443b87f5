// The serial channel over a pty against raw read/write of the same sizes.
#include <benchmark/benchmark.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "comlink.h"
#include "fixed.h"
#include "hand_buffer.h"
#include "idle.h"
#include "pty_pair.h"

namespace {

// Times block reads, block sends, single bytes and round trips through TSerial on a pty slave
// against plain system calls on a slave set to raw mode, and measures an idle wait for the channel
// alone. Each benchmark builds a Link, which opens the slave one way or the other. The master end
// is worked by feed on the benchmark's own thread, or by a Drain or Echo thread. Those helpers
// keep a reference to the Link's Pty, so they must be declared after the Link: they are then
// joined before it is destroyed.
constexpr std::size_t kBlock = 4096;

struct Link {
    Pty pty;
    TSerial ch;
    int raw = -1;  // the slave opened plainly, for the baseline
    // Opens the slave only one way: with use_channel raw stays -1, otherwise ch is never
    // initialized.
    explicit Link(bool use_channel) {
        if (!pty.open()) return;
        if (use_channel) {
            std::snprintf(ch.PortName, sizeof ch.PortName, "%s", pty.slave.c_str());
            ch.Initialize();
        } else {
            raw = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t;
            tcgetattr(raw, &t);
            // Raw mode turns off line assembly and echo. Without it a read would wait for a
            // newline, which the benchmark data never contains.
            cfmakeraw(&t);
            tcsetattr(raw, TCSANOW, &t);
        }
    }
    ~Link() {
        if (raw >= 0) ::close(raw);
    }
};

// Writes the whole block to the master, going on after short writes. The caller reads the slave
// only after this returns, on the same thread, so the pty has to hold a full block unread.
void feed(const Pty& p, const std::vector<unsigned char>& block) {
    std::size_t off = 0;
    while (off < block.size()) {
        ssize_t w = ::write(p.master, block.data() + off, block.size() - off);
        if (w > 0) off += static_cast<std::size_t>(w);
    }
}

void BM_SerialRead_Raw(benchmark::State& state) {
    Link l(false);
    std::vector<unsigned char> block(kBlock, 'r'), buf(2048);
    for (auto _ : state) {
        feed(l.pty, block);
        std::size_t got = 0;
        // A read may return less than asked, so this loops until the block is in: at best two
        // reads of 2048 for 4096 bytes. Nothing is left over for the next iteration.
        while (got < kBlock) {
            ssize_t n = ::read(l.raw, buf.data(), buf.size());
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_SerialRead_TSerial(benchmark::State& state) {
    Link l(true);
    std::vector<unsigned char> block(kBlock, 'r'), buf(2048);
    for (auto _ : state) {
        feed(l.pty, block);
        std::size_t got = 0;
        while (got < kBlock)
            got += l.ch.ReadBytes(buf.data(), static_cast<unsigned short>(buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// A thread on the master side drains everything the slave writes.
struct Drain {
    const Pty& p;
    std::atomic<bool> stop{false};
    // Declared last, so that p and stop are initialized before the thread starts using them.
    std::thread t;
    explicit Drain(const Pty& pty)
        : p(pty), t([this] {
              unsigned char buf[8192];
              while (!stop.load()) {
                  pollfd f{p.master, POLLIN, 0};
                  // The 10 ms timeout makes the loop look at stop again on a silent line, which
                  // bounds how long the destructor waits in join.
                  if (poll(&f, 1, 10) > 0 && ::read(p.master, buf, sizeof buf) <= 0) break;
              }
          }) {}
    ~Drain() {
        stop = true;
        t.join();
    }
};

// What a program without the channel's queue writes: a 128-byte buffer of
// its own, flushed with one write() when full.
void BM_SerialByte_Raw(benchmark::State& state) {
    Link l(false);
    Drain d(l.pty);
    HandBuffer hb(l.raw, [](int fd, const unsigned char* b, std::size_t n) {
        // Carries on after a short write: if 100 of 128 bytes go out, b moves on by 100 and the
        // remaining 28 are written next.
        while (n > 0) {
            ssize_t w = ::write(fd, b, n);
            if (w <= 0) continue;
            b += w;
            n -= static_cast<std::size_t>(w);
        }
    });
    for (auto _ : state) hb.put('w');
    // Sends the tail that never filled the buffer: 300 puts make two writes of 128 and leave 44
    // bytes for this call. It runs after the timed loop.
    hb.flush();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SerialByte_TSerial(benchmark::State& state) {
    Link l(true);
    Drain d(l.pty);
    for (auto _ : state) l.ch.BufferByte('w');
    l.ch.UnbufferBytes();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SerialSend_Raw(benchmark::State& state) {
    Link l(false);
    Drain d(l.pty);
    std::vector<unsigned char> block(kBlock, 's');
    for (auto _ : state) {
        std::size_t off = 0;
        while (off < kBlock) {
            ssize_t w = ::write(l.raw, block.data() + off, kBlock - off);
            if (w > 0) off += static_cast<std::size_t>(w);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_SerialSend_TSerial(benchmark::State& state) {
    Link l(true);
    Drain d(l.pty);
    std::vector<unsigned char> block(kBlock, 's');
    for (auto _ : state) l.ch.SendBytes(block.data(), kBlock);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The far side of the line echoes each byte.
struct Echo {
    const Pty& p;
    std::atomic<bool> stop{false};
    std::thread t;
    explicit Echo(const Pty& pty)
        : p(pty), t([this] {
              unsigned char b;
              while (!stop.load()) {
                  pollfd f{p.master, POLLIN, 0};
                  // Takes one byte at a time, which suits the round trips: they send the next byte
                  // only after the last has come back.
                  if (poll(&f, 1, 10) > 0 && ::read(p.master, &b, 1) == 1)
                      (void)!::write(p.master, &b, 1);
              }
          }) {}
    ~Echo() {
        stop = true;
        t.join();
    }
};

void BM_SerialRoundTrip_Raw(benchmark::State& state) {
    Link l(false);
    Echo e(l.pty);
    unsigned char b = 'e';
    for (auto _ : state) {
        (void)!::write(l.raw, &b, 1);
        // The slave is opened without O_NONBLOCK, so the read itself waits for the echo. The poll
        // is reached only after a read that brought no byte.
        pollfd f{l.raw, POLLIN, 0};
        while (::read(l.raw, &b, 1) != 1) poll(&f, 1, 1000);
    }
}

void BM_SerialRoundTrip_TSerial(benchmark::State& state) {
    Link l(true);
    Echo e(l.pty);
    for (auto _ : state) {
        l.ch.SendByte('e');
        benchmark::DoNotOptimize(l.ch.ReadByte());
    }
}

void BM_SerialIdle_TSerial(benchmark::State& state) {
    Link l(true);
    // No helper is started and nothing writes to the master, so ReadByte has no input to return
    // and waits until measure_idle sets Abort.
    measure_idle(state, l.ch, [&] { l.ch.ReadByte(); });
}

}  // namespace

// Wall time is used because much of the work and waiting happens in the kernel or on the helper
// thread, which this thread's CPU time would miss.
BENCHMARK(BM_SerialRead_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialRead_TSerial)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialSend_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialSend_TSerial)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialRoundTrip_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialRoundTrip_TSerial)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialByte_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_SerialByte_TSerial)->UseRealTime()->Apply(fixed_iterations);
// Each iteration sleeps through the default 200 ms before Abort, so five take about a second. The
// count is fixed here rather than through fixed_iterations.
BENCHMARK(BM_SerialIdle_TSerial)->Iterations(5)->UseRealTime();
