// The console channel's output stream against stdio's fwrite/fflush of the
// same data, into a pipe and into /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "comlink.h"

namespace {

constexpr std::size_t kBlock = 4096;

// Lines of 79 characters and an LF, as text output tends to be.
std::vector<unsigned char> text() {
    std::vector<unsigned char> v(kBlock);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 80 == 79) ? '\n' : static_cast<unsigned char>('a' + i % 26);
    return v;
}

// Points standard output at a pipe (drained by a thread) or /dev/null for
// the life of the object.
struct Target {
    int saved = dup(STDOUT_FILENO);
    int fds[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread drain;
    explicit Target(bool to_pipe) {
        fflush(stdout);
        if (to_pipe) {
            (void)!pipe(fds);
            dup2(fds[1], STDOUT_FILENO);
            drain = std::thread([this] {
                std::vector<char> buf(65536);
                while (!stop.load()) {
                    pollfd p{fds[0], POLLIN, 0};
                    if (poll(&p, 1, 10) > 0 && read(fds[0], buf.data(), buf.size()) <= 0) return;
                }
            });
        } else {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~Target() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        stop = true;
        if (drain.joinable()) drain.join();
        if (fds[0] >= 0) {
            close(fds[0]);
            close(fds[1]);
        }
    }
};

void BM_ConsoleOut_Stdio(benchmark::State& state) {
    Target t(state.range(0) == 1);
    FILE* f = fdopen(dup(STDOUT_FILENO), "w");
    auto data = text();
    bool flush_each = state.range(1) == 1;
    for (auto _ : state) {
        fwrite(data.data(), 1, data.size(), f);
        if (flush_each) fflush(f);
    }
    fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_ConsoleOut_TStdio(benchmark::State& state) {
    Target t(state.range(0) == 1);
    TStdio io;
    auto data = text();
    bool flush_each = state.range(1) == 1;
    for (auto _ : state) {
        if (flush_each)
            io.SendBytes(data.data(), kBlock);
        else
            io.BufferBytes(data.data(), kBlock);
    }
    io.UnbufferBytes();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

}  // namespace

// Arguments: {1: pipe, 0: /dev/null} x {0: buffered, 1: flushed each block}.
// The stream picks its buffering at its first write, once per process: line
// buffering for a character device such as /dev/null, full buffering for a
// pipe. Run the /dev/null cases in a process of their own
// (--benchmark_filter='ConsoleOut_.*/0/') to see what a program writing there gets;
// after the pipe cases they show the fully buffered stream.
BENCHMARK(BM_ConsoleOut_Stdio)->ArgsProduct({{1, 0}, {0, 1}})->UseRealTime();
BENCHMARK(BM_ConsoleOut_TStdio)->ArgsProduct({{1, 0}, {0, 1}})->UseRealTime();
