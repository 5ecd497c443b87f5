// The pipe channel between two objects, and with a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "data.h"
#include "child.h"
#include "comlink.h"

namespace {

using data::bytes;
using data::pattern;
using clk = std::chrono::steady_clock;

int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// Reads exactly n bytes from the channel, or fewer if it fails.
bytes read_n(TPipe& p, std::size_t n) {
    bytes out;
    unsigned char buf[8192];
    while (out.size() < n) {
        unsigned short k = p.ReadBytes(
            buf, static_cast<unsigned short>(std::min<std::size_t>(sizeof buf, n - out.size())));
        if (k == 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

void send_all(TPipe& p, const bytes& data) {
    for (std::size_t off = 0; off < data.size(); off += 50000) {
        std::size_t n = std::min<std::size_t>(50000, data.size() - off);
        p.SendBytes(const_cast<unsigned char*>(data.data() + off), static_cast<unsigned short>(n));
    }
}

// Sends blocks of 60000 bytes into a pipe that nobody drains while another
// thread sets Abort after 100 ms; how long the sends took until one saw it.
clk::duration send_until_aborted(TPipe& p, unsigned char fill) {
    bytes data(60000, fill);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        __atomic_store_n(&p.Abort, 1, __ATOMIC_RELAXED);
    });
    auto start_at = clk::now();
    for (int i = 0; i < 10 && !__atomic_load_n(&p.Abort, __ATOMIC_RELAXED); ++i)
        p.SendBytes(data.data(), 60000);
    auto took = clk::now() - start_at;
    t.join();
    return took;
}

}  // namespace

// Helper modes of the test binary.
int pipe_child(const std::string& mode, const std::vector<std::string>& args) {
    TPipe p;
    p.ConnectServer(handle_of(std::atoi(args.at(0).c_str())),
                    handle_of(std::atoi(args.at(1).c_str())));
    if (mode == "pipe-exit") return 0;
    if (mode == "pipe-sleep") {  // holds its ends and reads nothing
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    // pipe-echo: send back everything until the parent goes away.
    unsigned char buf[4096];
    for (;;) {
        unsigned short n = p.ReadBytes(buf, sizeof buf);
        if (n == 0) return 0;
        if (buf[0] & 1) {
            p.SendBytes(buf, n);
        } else {
            p.BufferBytes(buf, n);
            p.UnbufferBytes();
        }
    }
}

namespace {

TEST(PipePair, TwoObjectsExchangeBytesInOrder) {
    TPipe server, other;
    ASSERT_EQ(server.Initialize(), 1);
    ASSERT_EQ(other.ConnectServer(server.PeerReadHandle, server.PeerWriteHandle), 1);
    unsigned char abc[] = {'a', 'b', 'c'};
    server.SendBytes(abc, 3);
    EXPECT_EQ(other.BytesReady(), 1);
    EXPECT_EQ(other.BytesReady(), 1);  // peeking removes nothing
    EXPECT_EQ(other.ReadByte(), 'a');
    unsigned char two[2];
    EXPECT_EQ(other.ReadBytes(two, 2), 2);
    EXPECT_EQ(two[1], 'c');
    other.BufferBytes(abc, 3);
    EXPECT_EQ(server.BytesReady(), 0);
    other.UnbufferBytes();
    EXPECT_EQ(server.BytesReady(), 1);
    EXPECT_EQ(read_n(server, 3), bytes(abc, abc + 3));
    // The other side does not own the server's ends.
    other.ReadHandle = other.WriteHandle = reinterpret_cast<void*>(-1);
}

class PipeChild : public ::testing::Test {
protected:
    void start(const char* mode) {
        ASSERT_EQ(p.Initialize(), 1);
        pid = start_child(
            mode,
            {std::to_string(fd_of(p.PeerReadHandle)), std::to_string(fd_of(p.PeerWriteHandle))},
            {fd_of(p.ReadHandle), fd_of(p.WriteHandle)});
        ASSERT_GT(pid, 0);
    }
    // The child keeps its own copies; once ours are gone the child's end is seen.
    void drop_peer_ends() {
        close(fd_of(p.PeerReadHandle));
        close(fd_of(p.PeerWriteHandle));
        p.PeerReadHandle = p.PeerWriteHandle = reinterpret_cast<void*>(-1);
    }
    TPipe p;
    pid_t pid = -1;
};

TEST_F(PipeChild, SeveralMegabytesMakeTheRoundTripUnchanged) {
    start("pipe-echo");
    drop_peer_ends();
    const bytes data = pattern(6 * 1024 * 1024, 5);
    std::thread sender([&] { send_all(p, data); });
    bytes back = read_n(p, data.size());
    sender.join();
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    close(fd_of(p.WriteHandle));  // end of input: the child exits
    p.WriteHandle = reinterpret_cast<void*>(-1);
    EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(PipeChild, AChildThatDiesIsSeenByBytesReadyAndEndsTheSends) {
    start("pipe-exit");
    drop_peer_ends();
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_EQ(p.BytesReady(), 0);
    EXPECT_EQ(p.Abort, 1);
    EXPECT_EQ(p.ReadByte(), 0);

    p.Abort = 0;
    bytes data(100000, 'x');
    auto start_at = clk::now();
    p.SendBytes(data.data(), 60000);
    EXPECT_EQ(p.Abort, 1);  // the broken pipe raised it
    p.Abort = 0;
    p.BufferBytes(data.data(), 200);
    EXPECT_EQ(p.Abort, 1);
    EXPECT_LE(p.OutboundCount, 128);
    EXPECT_LT(clk::now() - start_at, std::chrono::seconds(2));
}

TEST(PipeFull, AbortFromAnotherThreadEndsASendIntoAFullPipe) {
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);  // nobody reads the peer end
    auto took = send_until_aborted(p, 'f');
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(PipeAdopted, ANonBlockingDescriptorKeepsItsFlagsAndAbortEndsASendIntoAFullPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    int flags = fcntl(fds[1], F_GETFL);
    {
        TPipe p;
        p.ConnectServer(reinterpret_cast<void*>(-1), handle_of(fds[1]));
        EXPECT_LT(send_until_aborted(p, 'b'), std::chrono::seconds(2));
        EXPECT_EQ(fcntl(fds[1], F_GETFL), flags);
    }  // the destructor closed fds[1]
    close(fds[0]);
}

// A blocking descriptor is written as it is: a send waits in the write while
// the pipe is full, and goes on as the reader drains it.
TEST(PipeAdopted, ABlockingDescriptorKeepsItsFlagsAndASendWaitsForTheReader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int flags = fcntl(fds[1], F_GETFL);
    bytes out = pattern(200000, 7);
    bytes got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pollfd pf{fds[0], POLLIN, 0};
        unsigned char buf[8192];
        while (got.size() < out.size() && poll(&pf, 1, 2000) > 0) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    {
        TPipe p;
        p.ConnectServer(reinterpret_cast<void*>(-1), handle_of(fds[1]));
        send_all(p, out);
        EXPECT_EQ(fcntl(fds[1], F_GETFL), flags);
    }
    reader.join();
    EXPECT_TRUE(got == out);
    close(fds[0]);
}

// A file handed in is written at its own position and in its append mode:
// what it held stays, and each send lands behind the last.
TEST(PipeAdopted, AFileIsWrittenWhereItsDescriptorPoints) {
    char path[] = "/tmp/comlink-pipe-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string header = "header line\n";
    for (int append = 0; append < 2; ++append) {
        fd = open(path, O_WRONLY | O_TRUNC | (append ? O_APPEND : 0));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        bytes a(100, 'a'), b = pattern(5000, 3);
        {
            TPipe p;
            p.ConnectServer(reinterpret_cast<void*>(-1), handle_of(fd));
            p.SendBytes(a.data(), static_cast<unsigned short>(a.size()));
            p.SendBytes(b.data(), static_cast<unsigned short>(b.size()));
        }  // closes fd
        bytes want(header.begin(), header.end());
        want.insert(want.end(), a.begin(), a.end());
        want.insert(want.end(), b.begin(), b.end());
        bytes file(want.size() + 100);
        fd = open(path, O_RDONLY);
        ssize_t n = read(fd, file.data(), file.size());
        close(fd);
        file.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(file.size(), want.size()) << "append " << append;
        EXPECT_TRUE(file == want) << "append " << append;
    }
    unlink(path);
}

}  // namespace
