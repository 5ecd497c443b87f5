// The C interface against the C++ calls it wraps: 1-byte and 128-byte sends
// through the same pipe channel into /dev/null, so that only the call's own
// cost differs (the write beneath is the same for both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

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

BENCHMARK(BM_Send_Cpp)->Arg(1)->Arg(128);
BENCHMARK(BM_Send_C)->Arg(1)->Arg(128);
BENCHMARK(BM_Send_CSize)->Arg(1)->Arg(128);
