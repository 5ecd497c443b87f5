// Faults on purpose, against the real OS. Each test says what must hold: no
// byte lost or reordered, every call back within its bound, no descriptor
// leaked, the process alive.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "data.h"
#include "child.h"
#include "comlink.h"
#include "net.h"
#include "pty_pair.h"

namespace {

using data::bytes;
using data::pattern;
using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Abort is stored by one thread while another may be inside a channel call, so both helpers access
// it atomically. Relaxed order is enough because no other data is handed over through the flag.
void set_abort(TCom& c, unsigned short v) { __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED); }
unsigned short abort_of(TCom& c) { return __atomic_load_n(&c.Abort, __ATOMIC_RELAXED); }
int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

// Linux lists each open descriptor of the process as an entry in this directory, so walking it
// gives the count. Skipping leading dots drops "." and "..".
int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory itself
}

// Runs f after a delay on another thread.
struct Later {
    std::thread t;
    template <class F>
    Later(milliseconds after, F f)
        : t([after, f] {
              std::this_thread::sleep_for(after);
              f();
          }) {}
    // There is no cancel: the end of the scope waits until f has run, even if the code under test
    // finished first. Locals that f captured by reference must therefore be declared before this
    // object.
    ~Later() { t.join(); }
};

void reset(int fd) {
    // Lingering switched on with a zero timeout makes close drop unsent data and send a reset
    // instead of the normal shutdown.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// A client object and the raw descriptor of its far side, over loopback. peer stays -1 if the
// connection fails, so tests assert it first. A test that closes peer itself must set it back to
// -1, or the destructor would close a number that may by then belong to another descriptor.
struct Connected {
    net::Listener l;
    TTcpip t;
    int peer = -1;
    Connected() {
        char host[] = "127.0.0.1";
        // One thread can do both halves in this order, because the kernel completes the handshake
        // for a listening socket before accept is called.
        if (t.ConnectServer(host, l.port)) peer = l.accept_one();
    }
    ~Connected() {
        if (peer >= 0) close(peer);
    }
};

// --- TCP ---------------------------------------------------------------

TEST(TcpFault, APeerResetEndsAWaitingReadWithinItsBound) {
    Connected c;
    ASSERT_GE(c.peer, 0);
    auto start = clk::now();
    {
        Later l(milliseconds(50), [&] { reset(c.peer); });
        // The peer sent nothing, so 0 here is the result of a failed read, not a received byte.
        EXPECT_EQ(c.t.ReadByte(), 0);
    }
    c.peer = -1;
    EXPECT_LT(clk::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(c.t.ConnectionLost, 1);
}

// Sends until the socket is full (the peer never reads), so that the next
// send or flush waits.
void fill(TTcpip& t) {
    bytes data = pattern(60000);
    // A send into the full socket waits, so the loop cannot end by itself. Abort ends both the
    // wait and the loop, and it is left at 1: the caller must clear it before the next transfer.
    Later stop(milliseconds(300), [&] { set_abort(t, 1); });
    while (!abort_of(t)) t.SendBytes(data.data(), 60000);
}

TEST(TcpFault, APeerResetOrCloseEndsASendOrAFlushIntoAFullSocket) {
    for (int flush = 0; flush < 2; ++flush)
        for (int hard = 0; hard < 2; ++hard) {
            Connected c;
            ASSERT_GE(c.peer, 0);
            fill(c.t);
            set_abort(c.t, 0);
            // The aborted send must not have counted as a lost connection, or the check for 1
            // below could pass without the peer's close.
            ASSERT_EQ(c.t.ConnectionLost, 0);
            bytes data = pattern(60000, 2);
            auto start = clk::now();
            {
                // Closing with unread data resets the connection too.
                Later l(milliseconds(100), [&] { hard ? reset(c.peer) : (void)close(c.peer); });
                if (flush) {
                    // 100 bytes stay below the point where queueing starts a flush, so
                    // UnbufferBytes is the first call here that touches the full socket.
                    c.t.BufferBytes(data.data(), 100);
                    c.t.UnbufferBytes();
                } else {
                    c.t.SendBytes(data.data(), 60000);
                }
            }
            c.peer = -1;
            EXPECT_LT(clk::now() - start, std::chrono::seconds(5)) << flush << hard;
            EXPECT_EQ(c.t.ConnectionLost, 1) << flush << hard;
            if (flush) {  // nothing could go out: all of it is still queued, in order
                ASSERT_EQ(c.t.OutboundCount, 100);
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, c.t.OutboundBuffer));
            }
        }
}

TEST(TcpFault, ManyConnectionsAndAcceptsLeakNoDescriptor) {
    // Counted before the listener exists, hence the one extra at the end. With 200 rounds in each
    // loop, a leak of one descriptor per connection would shift the result by 200.
    int before = open_fds();
    net::Listener l;
    for (int i = 0; i < 200; ++i) {
        TTcpip c;
        char host[] = "127.0.0.1";
        ASSERT_EQ(c.ConnectServer(host, l.port), 1);
        int peer = l.accept_one();
        c.SendByte('x');
        close(peer);
    }
    TTcpip server;
    ASSERT_EQ(server.Initialize(0, 0), 1);
    std::uint16_t port = net::local_port(static_cast<int>(server.ListenSocket));
    for (int i = 0; i < 200; ++i) {
        int client = net::connect_to(port);
        unsigned short s = 0;
        // WaitClient returns 0 while no client has been accepted. Polling with 1 ms pauses gives
        // up after 5000 tries, at least 5 seconds.
        for (int k = 0; k < 5000 && (s = server.WaitClient()) == 0; ++k)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_NE(s, 0);
        TTcpip conn;  // the accepted socket, handed to its own object
        ASSERT_EQ(conn.Initialize(0, s), 1);
        close(client);
    }
    // server is still in scope when the descriptors are counted, so its listening socket has to be
    // closed explicitly first.
    server.ClosePort();
    EXPECT_EQ(open_fds(), before + 1);  // only the test's listener is left
}

TEST(TcpFault, AFloodIntoASlowReaderArrivesWhole) {
    Connected c;
    ASSERT_GE(c.peer, 0);
    const bytes data = pattern(16 << 20, 3);
    // 16 MiB is more than the socket buffers are expected to hold, so writing on this thread could
    // block before the first read starts.
    std::thread flood([&] { net::write_all(c.peer, data.data(), data.size()); });
    bytes got;
    got.reserve(data.size());
    unsigned char buf[700];
    while (got.size() < data.size() && c.t.Carrier()) {
        unsigned short n = c.t.ReadBytes(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        // Pauses about once per MiB. A read adds at most 700 bytes, so the total cannot jump over
        // the 700-byte window behind a MiB boundary: with full reads, 1498 of them give 1048600,
        // the remainder is 24, and the reader sleeps.
        if (got.size() % (1 << 20) < sizeof buf) std::this_thread::sleep_for(milliseconds(2));
    }
    flood.join();
    EXPECT_TRUE(got == data);
}

// --- Pipes -------------------------------------------------------------

struct PipeChild {
    TPipe p;
    pid_t pid = -1;
    explicit PipeChild(const char* mode) {
        if (!p.Initialize()) return;
        pid = start_child(
            mode,
            {std::to_string(fd_of(p.PeerReadHandle)), std::to_string(fd_of(p.PeerWriteHandle))},
            {fd_of(p.ReadHandle), fd_of(p.WriteHandle)});
        // The child has its own copies. If the parent kept these, the pipe would still have an
        // open reader and writer after the child's death, and neither a broken pipe nor an end of
        // input would be reported.
        close(fd_of(p.PeerReadHandle));
        close(fd_of(p.PeerWriteHandle));
        // Marks both ends as gone, so that the closed numbers are not used or closed again through
        // p.
        p.PeerReadHandle = p.PeerWriteHandle = reinterpret_cast<void*>(-1);
    }
    ~PipeChild() {
        if (pid > 0) {
            // The child sleeps for 30 seconds, so waiting without the kill would stall the test.
            // Killing it twice is harmless: its pid stays reserved until wait_child collects it.
            kill(pid, SIGKILL);
            wait_child(pid);
        }
    }
};

TEST(PipeFault, AChildKilledDuringASendEndsTheSend) {
    PipeChild c("pipe-sleep");
    ASSERT_GT(c.pid, 0);
    bytes data = pattern(60000);
    auto start = clk::now();
    {
        Later l(milliseconds(100), [&] { kill(c.pid, SIGKILL); });
        // The child reads nothing. A Linux pipe holds 65536 bytes by default, so the first block
        // of 60000 fits and the second has to wait, which is where the kill should find it.
        for (int i = 0; i < 1000 && !abort_of(c.p); ++i) c.p.SendBytes(data.data(), 60000);
    }
    EXPECT_EQ(abort_of(c.p), 1);  // the broken pipe raised it
    EXPECT_LT(clk::now() - start, std::chrono::seconds(5));
}

TEST(PipeFault, AChildKilledDuringAReadEndsTheRead) {
    PipeChild c("pipe-sleep");
    ASSERT_GT(c.pid, 0);
    auto start = clk::now();
    {
        Later l(milliseconds(100), [&] { kill(c.pid, SIGKILL); });
        EXPECT_EQ(c.p.ReadByte(), 0);
    }
    EXPECT_LT(clk::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(c.p.BytesReady(), 0);
    EXPECT_EQ(abort_of(c.p), 1);
}

// --- Serial ------------------------------------------------------------

TEST(SerialFault, AHangUpDuringAReadOrAFlushLeavesAbortAsTheWayOut) {
    for (int flush = 0; flush < 2; ++flush) {
        Pty pty;
        if (!pty.open()) GTEST_SKIP() << "no pty";
        TSerial s;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", pty.slave.c_str());
        ASSERT_EQ(s.Initialize(), 1);
        bytes data = pattern(100);
        if (flush) {  // fill the line: nobody reads the far side
            bytes big = pattern(4096);
            for (int i = 0; i < 64; ++i) {
                std::thread a([&] {
                    std::this_thread::sleep_for(milliseconds(20));
                    set_abort(s, 1);
                });
                s.SendBytes(big.data(), 4096);
                // Join before clearing: a store of 1 that came after the clear would cut short the
                // next send or the flush under test.
                a.join();
                set_abort(s, 0);
            }
            s.BufferBytes(data.data(), 100);
        }
        auto start = clk::now();
        {
            Later hang(milliseconds(50), [&] { pty.close_master(); });
            Later stop(milliseconds(300), [&] { set_abort(s, 1); });
            if (flush)
                s.UnbufferBytes();
            else
                EXPECT_EQ(s.ReadByte(), 0);
        }
        auto took = clk::now() - start;
        EXPECT_GE(took, milliseconds(250)) << flush;  // a hang-up alone does not end the wait
        EXPECT_LT(took, std::chrono::seconds(3)) << flush;
        EXPECT_EQ(s.Carrier(), 0);
        if (flush) {
            EXPECT_EQ(s.OutboundCount, 100);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), s.OutboundBuffer));
        }
    }
}

// --- Signals -----------------------------------------------------------

std::atomic<long> signals_seen{0};
// Runs in signal context, where locks and allocation are off limits; a lock-free atomic add is
// allowed there.
void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

// Interrupts the thread that made it, every few microseconds, with a
// handler installed without SA_RESTART.
struct Storm {
    // Taken at construction, so a Storm must be created on the very thread it is meant to
    // interrupt.
    pthread_t target = pthread_self();
    std::atomic<bool> stop{false};
    struct sigaction old {};
    std::thread t;
    Storm() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        // The handler must be in place before the first signal goes out, because the default
        // action of SIGUSR1 ends the process.
        sigaction(SIGUSR1, &sa, &old);
        t = std::thread([this] {
            while (!stop) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~Storm() {
        stop = true;
        // The sender has to be finished before the old action returns, or a late signal could meet
        // the default action and kill the test run.
        t.join();
        sigaction(SIGUSR1, &old, nullptr);
    }
};

// Sends through `out` on this (storm-struck) thread while another thread
// reads with `read_some`; both directions must arrive whole.
template <class Read>
bytes under_storm(const bytes& data, TCom& out, Read read_some) {
    bytes got;
    std::thread reader([&] {
        while (got.size() < data.size()) {
            bytes chunk = read_some();
            // An empty chunk means that the read failed or gave up; leaving here turns lost bytes
            // into a failed comparison instead of a hang.
            if (chunk.empty()) break;
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    });
    {
        Storm s;
        for (std::size_t off = 0; off < data.size(); off += 50000) {
            // Lengths are unsigned short, so a block must stay under 65536. 4 MiB splits into 83
            // blocks of 50000 and a last one of 44304.
            unsigned short n =
                static_cast<unsigned short>(std::min<std::size_t>(50000, data.size() - off));
            unsigned char* p = const_cast<unsigned char*>(data.data() + off);
            // Odd blocks go out directly and even ones through the queue, so both send paths meet
            // the signals. The flush after each queued block empties the queue before the next
            // direct send.
            if ((off / 50000) % 2) {
                out.SendBytes(p, n);
            } else {
                out.BufferBytes(p, n);
                out.UnbufferBytes();
            }
        }
    }
    reader.join();
    return got;
}

TEST(SignalStorm, NoTransferFailsOrLosesBytesBecauseOfEintr) {
    long before = signals_seen;
    const bytes data = pattern(4 << 20, 9);
    {
        Connected c;
        ASSERT_GE(c.peer, 0);
        bytes got = under_storm(data, c.t, [&] { return net::read_n(c.peer, 65536, 5000); });
        EXPECT_TRUE(got == data) << "tcp send";
        // And the read side under the storm: the peer writes, we read.
        std::thread w([&] { net::write_all(c.peer, data.data(), data.size()); });
        bytes back;
        {
            Storm s;
            unsigned char buf[4096];
            while (back.size() < data.size() && c.t.Carrier()) {
                unsigned short n = c.t.ReadBytes(buf, sizeof buf);
                back.insert(back.end(), buf, buf + n);
            }
        }
        w.join();
        EXPECT_TRUE(back == data) << "tcp read";
    }
    {
        TPipe a, b;
        ASSERT_EQ(a.Initialize(), 1);
        b.ConnectServer(a.PeerReadHandle, a.PeerWriteHandle);
        bytes got = under_storm(data, a, [&] {
            bytes chunk(8192);
            // Shrinks the chunk to what was read; a failed read gives an empty chunk, which ends
            // the reader in under_storm.
            chunk.resize(b.ReadBytes(chunk.data(), 8192));
            return chunk;
        });
        EXPECT_TRUE(got == data) << "pipe";
        // Both objects hold the same descriptors, and a owns them. Letting go here keeps b's
        // destructor from closing them as well.
        b.ReadHandle = b.WriteHandle = reinterpret_cast<void*>(-1);
    }
    {
        Pty pty;
        ASSERT_TRUE(pty.open());
        TSerial s;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", pty.slave.c_str());
        ASSERT_EQ(s.Initialize(), 1);
        bytes small(data.begin(), data.begin() + (512 << 10));
        bytes got = under_storm(small, s, [&] { return pty.read_n(4096, 5000); });
        EXPECT_TRUE(got == small) << "serial";
        // An idle read under the storm still ends at once when a byte comes.
        std::thread w([&] {
            std::this_thread::sleep_for(milliseconds(100));
            unsigned char k = 'k';
            (void)!write(pty.master, &k, 1);
        });
        {
            Storm st;
            EXPECT_EQ(s.ReadByte(), 'k');
        }
        w.join();
    }
    // Shows that the storm really struck; without signals the transfers above would prove nothing
    // about EINTR.
    EXPECT_GT(signals_seen - before, 100);
}

// --- Abort at random moments ----------------------------------------------

// Queues bytes and flushes while another thread sets Abort at random
// moments; after each stop the writer clears Abort and goes on. The reader
// must see exactly the bytes queued, in order: a stopped flush keeps the
// unsent bytes at the front of the queue.
void random_aborts(TCom& writer, std::function<bytes()> read_some, std::size_t total) {
    const bytes data = pattern(total, 11);
    bytes got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto idle_since = clk::now();
        while (got.size() < total) {
            bytes chunk = read_some();
            if (!chunk.empty()) idle_since = clk::now();
            // An empty chunk is normal while the writer is stopped, so the reader gives up only
            // when the writer is done and nothing has come for 5 seconds. Without this limit, a
            // lost byte would keep it looping for ever.
            if (chunk.empty() && done && clk::now() - idle_since > std::chrono::seconds(5)) break;
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    });
    std::atomic<bool> stop{false};
    std::thread aborter([&] {
        // The fixed seed repeats the same series of delays, 0 to 1999 microseconds, though thread
        // timing still varies between runs.
        std::mt19937 rng(5);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            set_abort(writer, 1);
        }
    });
    std::size_t off = 0;
    auto end = clk::now() + std::chrono::seconds(20);
    // Having queued the last byte is not the end: a stopped flush may have left bytes behind, so
    // the loop also runs until the queue is empty.
    while ((off < total || writer.OutboundCount > 0) && clk::now() < end) {
        // Below 127 queued, BufferByte always stores and never flushes.
        while (off < total && writer.OutboundCount < 127) writer.BufferByte(data[off++]);
        writer.UnbufferBytes();
        if (abort_of(writer)) set_abort(writer, 0);
    }
    stop = true;
    // With the aborter gone, Abort can be cleared for good, and the last flush cannot be stopped
    // by it. done is set after that flush, so the reader's idle limit applies once nothing more
    // will be sent.
    aborter.join();
    set_abort(writer, 0);
    writer.UnbufferBytes();
    done = true;
    reader.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

TEST(RandomAbort, FlushesStoppedAtRandomLoseAndReorderNothing) {
    {
        Connected c;
        ASSERT_GE(c.peer, 0);
        int snd = 4096;  // a small send buffer, so that flushes wait often
        setsockopt(static_cast<int>(c.t.DataSocket), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
        random_aborts(
            c.t, [&] { return net::read_n(c.peer, 1024, 200); }, 2 << 20);
    }
    {
        TPipe a, b;
        ASSERT_EQ(a.Initialize(), 1);
        b.ConnectServer(a.PeerReadHandle, a.PeerWriteHandle);
        random_aborts(
            a,
            [&] {
                // Asking first keeps the reader out of a read that would wait on an empty pipe,
                // where it could not check its idle limit.
                if (!b.BytesReady()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return bytes{};
                }
                bytes chunk(512);
                chunk.resize(b.ReadBytes(chunk.data(), 512));
                return chunk;
            },
            2 << 20);
        b.ReadHandle = b.WriteHandle = reinterpret_cast<void*>(-1);
    }
}

TEST(RandomAbort, ReadsStoppedAtRandomLoseNothing) {
    Connected c;
    ASSERT_GE(c.peer, 0);
    const bytes data = pattern(2 << 20, 13);
    std::thread w([&] {
        for (std::size_t off = 0; off < data.size(); off += 10000) {
            net::write_all(c.peer, data.data() + off,
                           std::min<std::size_t>(10000, data.size() - off));
            // The pauses let the socket run empty between pieces, so that Abort also strikes reads
            // that are waiting.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::atomic<bool> stop{false};
    std::thread aborter([&] {
        std::mt19937 rng(7);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
            set_abort(c.t, 1);
        }
    });
    bytes got;
    unsigned char buf[3000];
    auto end = clk::now() + std::chrono::seconds(20);
    while (got.size() < data.size() && clk::now() < end) {
        unsigned short n = c.t.ReadBytes(buf, sizeof buf);
        // A stopped read may already have taken some bytes from the socket. Its count covers them,
        // so they are kept before Abort is cleared and the next read goes on behind them.
        got.insert(got.end(), buf, buf + n);
        if (abort_of(c.t)) set_abort(c.t, 0);
    }
    stop = true;
    aborter.join();
    w.join();
    EXPECT_TRUE(got == data);
}

}  // namespace
