// The console channel's output stream against the best standard-library
// equivalent doing the same LF -> CR LF translation: line-buffered fwrite to a
// terminal, write() of the translated blocks to a pipe or a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comlink.h"
#include "fixed.h"

namespace {

constexpr std::size_t kBlock = 4096;
constexpr off_t kFileWrap = 16 << 20;  // the file target is rewritten from its start

enum class target { pty, pipe, file };

// Lines of 79 characters and an LF, as text output tends to be.
std::vector<unsigned char> text() {
    std::vector<unsigned char> v(kBlock);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 80 == 79) ? '\n' : static_cast<unsigned char>('a' + i % 26);
    return v;
}

// The translation as a careful C program writes it: runs between LFs copied
// whole, a CR put before each LF. Returns the length written to out (which
// has room for 2n bytes).
std::size_t crlf(const unsigned char* in, std::size_t n, unsigned char* out) {
    unsigned char* o = out;
    while (n > 0) {
        const void* lf = std::memchr(in, '\n', n);
        std::size_t run =
            lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in) : n;
        std::memcpy(o, in, run);
        o += run;
        in += run;
        n -= run;
        if (lf) {
            *o++ = '\r';
            *o++ = '\n';
            ++in;
            --n;
        }
    }
    return static_cast<std::size_t>(o - out);
}

// Points standard output at a raw pty (its master drained by a thread), a
// pipe (drained by a thread) or a temporary file for the life of the object.
struct Target {
    int saved = dup(STDOUT_FILENO);
    int rd = -1, wr = -1;
    std::string path;
    std::atomic<bool> stop{false};
    std::thread drain;
    explicit Target(target t) {
        fflush(stdout);
        if (t == target::pty) {
            rd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (rd < 0 || grantpt(rd) != 0 || unlockpt(rd) != 0) return;
            char name[128];
            if (ptsname_r(rd, name, sizeof name) != 0) return;
            wr = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios tio;
            tcgetattr(wr, &tio);
            cfmakeraw(&tio);  // the program translates LF itself, not the terminal
            tcsetattr(wr, TCSANOW, &tio);
        } else if (t == target::pipe) {
            int fds[2];
            if (pipe(fds) != 0) return;
            rd = fds[0];
            wr = fds[1];
        } else {
            char name[] = "/tmp/comlink-bench-XXXXXX";
            wr = mkstemp(name);
            path = name;
        }
        dup2(wr, STDOUT_FILENO);
        if (rd >= 0)
            drain = std::thread([this] {
                std::vector<char> buf(65536);
                while (!stop.load()) {
                    pollfd p{rd, POLLIN, 0};
                    if (poll(&p, 1, 10) > 0 && read(rd, buf.data(), buf.size()) <= 0) return;
                }
            });
    }
    bool ok() const { return wr >= 0; }
    // Keeps the file target small: both sides rewrite it from its start.
    void wrap(benchmark::State& state) {
        if (path.empty() || lseek(STDOUT_FILENO, 0, SEEK_CUR) < kFileWrap) return;
        state.PauseTiming();
        lseek(STDOUT_FILENO, 0, SEEK_SET);
        state.ResumeTiming();
    }
    ~Target() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        stop = true;
        if (drain.joinable()) drain.join();
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
        if (!path.empty()) unlink(path.c_str());
    }
};

// The baseline. To a terminal: the translated block through a line-buffered
// stdio stream, which writes up to the last LF at once. Elsewhere: write() of
// the translated block.
void BM_ConsoleOut_Stdio(benchmark::State& state, target to, bool flush_each) {
    Target t(to);
    if (!t.ok()) return state.SkipWithError("no target");
    auto data = text();
    std::vector<unsigned char> tr(2 * kBlock);
    FILE* f = nullptr;
    if (to == target::pty) {
        f = fdopen(dup(STDOUT_FILENO), "w");
        setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    }
    for (auto _ : state) {
        std::size_t n = crlf(data.data(), data.size(), tr.data());
        if (f) {
            fwrite(tr.data(), 1, n, f);
            if (flush_each) fflush(f);
        } else {
            for (std::size_t off = 0; off < n;) {
                ssize_t w = write(STDOUT_FILENO, tr.data() + off, n - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            t.wrap(state);
        }
    }
    if (f) fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The stream picks its buffering once per process, at its first write: line
// buffering on a terminal, full buffering on a pipe or a file. A process runs
// the cases of one kind only; the others are skipped.
int stream_kind = -1;

void BM_ConsoleOut_TStdio(benchmark::State& state, target to, bool flush_each) {
    int kind = to == target::pty ? 0 : 1;
    if (stream_kind < 0) stream_kind = kind;
    if (stream_kind != kind)
        return state.SkipWithError(
            "the stream's buffering was chosen for another kind of target: run the pty cases "
            "and the pipe and file cases in processes of their own");
    Target t(to);
    if (!t.ok()) return state.SkipWithError("no target");
    TStdio io;
    auto data = text();
    for (auto _ : state) {
        if (flush_each)
            io.SendBytes(data.data(), kBlock);
        else
            io.BufferBytes(data.data(), kBlock);
        t.wrap(state);
    }
    io.UnbufferBytes();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

}  // namespace

// Blocks of 4096 bytes of text, left to the stream's own buffering
// ("buffered": BufferBytes; fwrite, or write) or flushed after each block
// ("flushed": SendBytes; fwrite and fflush, or write).
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, pty_buffered, target::pty, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, pty_flushed, target::pty, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, pty_buffered, target::pty, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, pty_flushed, target::pty, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, pipe_buffered, target::pipe, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, pipe_flushed, target::pipe, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, pipe_buffered, target::pipe, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, pipe_flushed, target::pipe, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, file_buffered, target::file, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_Stdio, file_flushed, target::file, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, file_buffered, target::file, false)
    ->UseRealTime()
    ->Apply(fixed_iterations);
BENCHMARK_CAPTURE(BM_ConsoleOut_TStdio, file_flushed, target::file, true)
    ->UseRealTime()
    ->Apply(fixed_iterations);
