// The pipe channel against raw read/write of the same sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "comlink.h"
#include "fixed.h"
#include "hand_buffer.h"
#include "idle.h"

namespace {

constexpr std::size_t kBlock = 60000;

int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// Feeds fd with data or drains it, until stopped. The drain empties a large
// pipe in passes a few microseconds apart instead of waiting in poll: a
// writer then never pays for waking it, which costs both sides alike but
// makes small writes vary with the scheduler by tens of percent.
struct Pump {
    std::atomic<bool> stop{false};
    std::thread t;
    Pump(int fd, bool feed)
        : t([this, fd, feed] {
              fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // never stuck when stopped
              std::vector<unsigned char> buf(1 << 20, 'p');
              if (!feed) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
              while (!stop.load(std::memory_order_relaxed)) {
                  if (!feed) {
                      ssize_t r = read(fd, buf.data(), buf.size());
                      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
                      if (r < static_cast<ssize_t>(buf.size()))
                          std::this_thread::sleep_for(std::chrono::microseconds(20));
                      continue;
                  }
                  pollfd p{fd, POLLOUT, 0};
                  if (poll(&p, 1, 10) <= 0) continue;
                  ssize_t r = write(fd, buf.data(), 65536);
                  if (r == 0 || (r < 0 && errno != EAGAIN)) break;
              }
          }) {}
    ~Pump() {
        stop = true;
        t.join();
    }
};

void write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) continue;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct RawPipe {
    int fds[2];
    RawPipe() { (void)!pipe(fds); }
    ~RawPipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

void BM_PipeRead_Raw(benchmark::State& state) {
    RawPipe r;
    Pump feed(r.fds[1], true);
    std::vector<unsigned char> buf(kBlock);
    std::size_t total = 0;
    for (auto _ : state) total += static_cast<std::size_t>(read(r.fds[0], buf.data(), kBlock));
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_PipeRead_TPipe(benchmark::State& state) {
    TPipe p;
    p.Initialize();
    Pump feed(fd_of(p.PeerWriteHandle), true);
    std::vector<unsigned char> buf(kBlock);
    std::size_t total = 0;
    for (auto _ : state) total += p.ReadBytes(buf.data(), kBlock);
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

// Sends of state.range(0) bytes. The raw side is what a careful C program
// does: write() on a blocking pipe until the block is gone.
void BM_PipeSend_Raw(benchmark::State& state) {
    RawPipe r;
    Pump drain(r.fds[0], false);
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> buf(n, 's');
    for (auto _ : state) {
        std::size_t off = 0;
        while (off < n) {
            ssize_t w = write(r.fds[1], buf.data() + off, n - off);
            if (w > 0) off += static_cast<std::size_t>(w);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// On the channel's own ends, made by Initialize.
void BM_PipeSend_TPipe(benchmark::State& state) {
    TPipe p;
    p.Initialize();
    Pump drain(fd_of(p.PeerReadHandle), false);
    const auto n = static_cast<unsigned short>(state.range(0));
    std::vector<unsigned char> buf(n, 's');
    for (auto _ : state) p.SendBytes(buf.data(), n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The child's side: a blocking descriptor adopted with ConnectServer.
void BM_PipeSendAdopted_TPipe(benchmark::State& state) {
    RawPipe r;
    TPipe p;
    p.ConnectServer(handle_of(-1), handle_of(dup(r.fds[1])));
    Pump drain(r.fds[0], false);
    const auto n = static_cast<unsigned short>(state.range(0));
    std::vector<unsigned char> buf(n, 's');
    for (auto _ : state) p.SendBytes(buf.data(), n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// What a program without the channel's queue writes: a 128-byte buffer of
// its own, flushed with one write() when full.
void BM_PipeByte_Raw(benchmark::State& state) {
    RawPipe r;
    Pump drain(r.fds[0], false);
    HandBuffer hb(r.fds[1], write_all);
    for (auto _ : state) hb.put('b');
    hb.flush();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PipeByte_TPipe(benchmark::State& state) {
    TPipe p;
    p.Initialize();
    Pump drain(fd_of(p.PeerReadHandle), false);
    for (auto _ : state) p.BufferByte('b');
    p.UnbufferBytes();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A child process that echoes every byte from in to out, on raw descriptors;
// it closes its copies of the parent's own ends, so that it sees the end of
// input once the parent closes them.
pid_t start_echo(int in, int out, int parent_read, int parent_write) {
    pid_t pid = fork();
    if (pid == 0) {
        close(parent_read);
        close(parent_write);
        unsigned char b;
        while (read(in, &b, 1) == 1 && write(out, &b, 1) == 1) {
        }
        _exit(0);
    }
    return pid;
}

struct EchoChild {
    int to_child[2], from_child[2];
    pid_t pid;
    EchoChild() {
        (void)!pipe(to_child);
        (void)!pipe(from_child);
        pid = start_echo(to_child[0], from_child[1], to_child[1], from_child[0]);
        close(to_child[0]);
        close(from_child[1]);
    }
    ~EchoChild() {
        close(to_child[1]);
        close(from_child[0]);
        waitpid(pid, nullptr, 0);
    }
};

void BM_PipeRoundTrip_Raw(benchmark::State& state) {
    EchoChild c;
    unsigned char b = 'e';
    for (auto _ : state) {
        (void)!write(c.to_child[1], &b, 1);
        (void)!read(c.from_child[0], &b, 1);
    }
}

// The server's side: the channel's own ends (Initialize), the child on the
// far ends it holds.
void BM_PipeRoundTrip_TPipe(benchmark::State& state) {
    pid_t pid;
    {
        TPipe p;
        p.Initialize();
        pid = start_echo(fd_of(p.PeerReadHandle), fd_of(p.PeerWriteHandle), fd_of(p.ReadHandle),
                         fd_of(p.WriteHandle));
        for (auto _ : state) {
            p.SendByte('e');
            benchmark::DoNotOptimize(p.ReadByte());
        }
    }  // closes every end here: the child's input ends
    waitpid(pid, nullptr, 0);
}

// The child's side: ends adopted with ConnectServer.
void BM_PipeRoundTripAdopted_TPipe(benchmark::State& state) {
    EchoChild c;
    TPipe p;
    p.ConnectServer(handle_of(dup(c.from_child[0])), handle_of(dup(c.to_child[1])));
    for (auto _ : state) {
        p.SendByte('e');
        benchmark::DoNotOptimize(p.ReadByte());
    }
}

// A send into a full pipe that nobody reads, until Abort ends it.
void BM_PipeIdle_TPipe(benchmark::State& state) {
    TPipe p;
    p.Initialize();
    std::vector<unsigned char> block(kBlock, 'f');
    __atomic_store_n(&p.Abort, 0, __ATOMIC_RELAXED);
    std::thread filler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        __atomic_store_n(&p.Abort, 1, __ATOMIC_RELAXED);
    });
    while (!__atomic_load_n(&p.Abort, __ATOMIC_RELAXED))
        p.SendBytes(block.data(), kBlock);  // fill it
    filler.join();
    p.Abort = 0;
    measure_idle(state, p, [&] { p.SendBytes(block.data(), kBlock); });
}

// Small sends, where the calls around each write weigh most, and large ones.
void send_sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1, 16, 128, 4096, 65535}) b->Arg(n);
    fixed_iterations(b);
}

}  // namespace

BENCHMARK(BM_PipeRead_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeRead_TPipe)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeSend_Raw)->Apply(send_sizes)->UseRealTime();
BENCHMARK(BM_PipeSend_TPipe)->Apply(send_sizes)->UseRealTime();
BENCHMARK(BM_PipeSendAdopted_TPipe)->Apply(send_sizes)->UseRealTime();
BENCHMARK(BM_PipeByte_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeByte_TPipe)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeRoundTrip_Raw)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeRoundTrip_TPipe)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeRoundTripAdopted_TPipe)->UseRealTime()->Apply(fixed_iterations);
BENCHMARK(BM_PipeIdle_TPipe)->Iterations(5)->UseRealTime();
