// The C interface against the C++ calls it wraps: 1-byte and 128-byte sends
// through the same pipe channel into /dev/null, so that only the call's own
// cost differs (the write beneath is the same for both); and its wait on
// several channels against the system's poll over them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "comlink.h"
#include "comlink_c.h"

namespace {

void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// A pipe channel whose read end is a pipe nobody writes and whose write end
// is /dev/null, which takes everything at once.
struct Sink {
    int p[2] = {-1, -1};
    int null = -1;
    Sink() {
        (void)!pipe(p);
        null = open("/dev/null", O_WRONLY);
    }
    ~Sink() {
        close(p[0]);
        close(p[1]);
        close(null);
    }
};

void BM_Send_Cpp(benchmark::State& state) {
    Sink s;
    TPipe t;
    t.ConnectServer(handle_of(s.p[0]), handle_of(s.null));
    unsigned char buf[128] = {};
    auto n = static_cast<unsigned short>(state.range(0));
    for (auto _ : state) t.SendBytes(buf, n);
    t.ReadHandle = t.WriteHandle = reinterpret_cast<void*>(-1);  // the Sink's
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Send_C(benchmark::State& state) {
    Sink s;
    comlink_pipe* p = comlink_pipe_create();
    comlink_pipe_connect_server(p, handle_of(s.p[0]), handle_of(s.null));
    comlink_com* c = comlink_pipe_com(p);
    unsigned char buf[128] = {};
    auto n = static_cast<unsigned short>(state.range(0));
    for (auto _ : state) comlink_send_bytes(c, buf, n);
    comlink_pipe_set_read_handle(p, reinterpret_cast<void*>(-1));
    comlink_pipe_set_write_handle(p, reinterpret_cast<void*>(-1));
    comlink_pipe_destroy(p);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// comlink_send, of any size: it checks the channel around the send.
void BM_Send_CSize(benchmark::State& state) {
    Sink s;
    comlink_pipe* p = comlink_pipe_create();
    comlink_pipe_connect_server(p, handle_of(s.p[0]), handle_of(s.null));
    comlink_com* c = comlink_pipe_com(p);
    unsigned char buf[128] = {};
    auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) comlink_send(c, buf, n);
    comlink_pipe_set_read_handle(p, reinterpret_cast<void*>(-1));
    comlink_pipe_set_write_handle(p, reinterpret_cast<void*>(-1));
    comlink_pipe_destroy(p);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

// A wait on N pipe channels whose last one has a byte waiting, against one
// poll over the same descriptors: what comlink_wait adds to the system's
// own readiness wait when it answers at once.
struct Ready {
    std::vector<std::array<int, 2>> pipes;
    explicit Ready(int n) : pipes(static_cast<std::size_t>(n)) {
        for (auto& p : pipes) (void)!pipe(p.data());
        (void)!write(pipes.back()[1], "x", 1);
    }
    ~Ready() {
        for (auto& p : pipes) {
            close(p[0]);
            close(p[1]);
        }
    }
};

void BM_Wait_Poll(benchmark::State& state) {
    Ready r(static_cast<int>(state.range(0)));
    std::vector<pollfd> fds;
    for (auto& p : r.pipes) fds.push_back(pollfd{p[0], POLLIN, 0});
    for (auto _ : state) benchmark::DoNotOptimize(poll(fds.data(), fds.size(), 0));
}

void BM_Wait_C(benchmark::State& state) {
    Ready r(static_cast<int>(state.range(0)));
    std::vector<comlink_pipe*> pipes;
    std::vector<comlink_com*> coms;
    for (auto& p : r.pipes) {
        pipes.push_back(comlink_pipe_create());
        comlink_pipe_connect_server(pipes.back(), handle_of(p[0]), handle_of(p[1]));
        coms.push_back(comlink_pipe_com(pipes.back()));
    }
    std::vector<unsigned char> ready(coms.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(comlink_wait(coms.data(), coms.size(), ready.data(), 0));
    for (comlink_pipe* p : pipes) {
        comlink_pipe_set_read_handle(p, reinterpret_cast<void*>(-1));  // Ready's
        comlink_pipe_set_write_handle(p, reinterpret_cast<void*>(-1));
        comlink_pipe_destroy(p);
    }
}

BENCHMARK(BM_Wait_Poll)->Arg(1)->Arg(8);
BENCHMARK(BM_Wait_C)->Arg(1)->Arg(8);
BENCHMARK(BM_Send_Cpp)->Arg(1)->Arg(128);
BENCHMARK(BM_Send_C)->Arg(1)->Arg(128);
BENCHMARK(BM_Send_CSize)->Arg(1)->Arg(128);
