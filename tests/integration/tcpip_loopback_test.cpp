// The TCP channel over loopback against plain sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "data.h"
#include "comlink.h"
#include "net.h"

namespace {

using data::bytes;
using data::drain;
using data::pattern;
using clk = std::chrono::steady_clock;

// Polls WaitClient for a bounded time.
unsigned short accept_within(TTcpip& t, std::chrono::milliseconds limit) {
    auto end = clk::now() + limit;
    unsigned short s;
    // The channel is asked before the clock is looked at, so even a limit of zero makes one
    // attempt. The result is 0 if no client came in time.
    while ((s = t.WaitClient()) == 0 && clk::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
}

TEST(TcpLoopback, ServerModeAcceptsOneClientAndCarriesDataBothWays) {
    TTcpip server;
    ASSERT_EQ(server.Initialize(0, 0), 1);
    EXPECT_STREQ(server.PeerAddress, "0.0.0.0");
    // No client exists yet and this same thread makes one below, so a WaitClient that blocked
    // would hang the test here.
    EXPECT_EQ(server.WaitClient(), 0);
    // The test names no fixed port; it asks the listening socket which one it got.
    std::uint16_t port = net::local_port(static_cast<int>(server.ListenSocket));

    // The system completes the connection from the listen backlog, so connecting before anyone
    // accepts does not block.
    int peer = net::connect_to(port);
    ASSERT_GE(peer, 0);
    unsigned short s = accept_within(server, std::chrono::seconds(5));
    ASSERT_NE(s, 0);
    EXPECT_EQ(server.DataSocket, s);
    EXPECT_STREQ(server.PeerAddress, "127.0.0.1");
    EXPECT_STREQ(server.PeerName, "127.0.0.1");

    net::write_all(peer, "ping", 4);
    EXPECT_EQ(drain(server, 4), (bytes{'p', 'i', 'n', 'g'}));
    unsigned char pong[] = "pong";
    server.SendBytes(pong, 4);
    EXPECT_EQ(net::read_n(peer, 4), (bytes{'p', 'o', 'n', 'g'}));
    close(peer);
}

TEST(TcpLoopback, ClientModeConnectsByAddressAndByName) {
    net::Listener l;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        TTcpip client;
        std::string h = host;
        ASSERT_EQ(client.ConnectServer(h.data(), l.port), 1) << host;
        int peer = l.accept_one();
        ASSERT_GE(peer, 0);
        client.BufferBytes(reinterpret_cast<unsigned char*>(h.data()),
                           static_cast<unsigned short>(h.size()));
        // Nine bytes do not fill the queue, so they stay there until this call; without it read_n
        // would give up after its five idle seconds.
        client.UnbufferBytes();
        bytes got = net::read_n(peer, h.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), h);
        EXPECT_EQ(client.Carrier(), 1);
        close(peer);
    }
}

TEST(TcpLoopback, ARefusedOrUnresolvedConnectLeavesTheObjectLost) {
    std::uint16_t closed_port;
    {
        // The listener closes at the end of this block, which leaves a port number where nobody
        // listens and a connect is refused.
        net::Listener l;
        closed_port = l.port;
    }
    TTcpip t;
    // The top-level name "invalid" is reserved and never resolves.
    char unresolved[] = "no-such-host.invalid";
    EXPECT_EQ(t.ConnectServer(unresolved, 80), 0);
    EXPECT_EQ(t.DataSocket, 0u);
    char host[] = "127.0.0.1";
    EXPECT_EQ(t.ConnectServer(host, closed_port), 0);
    EXPECT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.Carrier(), 0);
}

TEST(TcpLoopback, AHandedInSocketCarriesData) {
    net::Listener l;
    int mine = net::connect_to(l.port);
    int peer = l.accept_one();
    ASSERT_GE(mine, 0);
    ASSERT_GE(peer, 0);
    TTcpip t;
    ASSERT_EQ(t.Initialize(1, static_cast<unsigned short>(mine)), 1);
    net::write_all(peer, "xyz", 3);
    EXPECT_EQ(t.ReadByte(), 'x');
    // The first read took in all three bytes and handed out one, so two remain read ahead.
    EXPECT_EQ(t.InboundCount, 2);
    t.SendByte('!');
    EXPECT_EQ(net::read_n(peer, 1), bytes{'!'});
    close(peer);
}

// The channel under test is connected as a client, and the test holds the other end as a plain
// socket. A test that closes the peer itself sets it to -1, so that TearDown does not close the
// same number twice.
class TcpPair : public ::testing::Test {
protected:
    void SetUp() override {
        char host[] = "127.0.0.1";
        ASSERT_EQ(t.ConnectServer(host, l.port), 1);
        peer = l.accept_one();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
    }
    net::Listener l;
    TTcpip t;
    int peer = -1;
};

TEST_F(TcpPair, APeerThatClosesDropsTheCarrier) {
    net::write_all(peer, "ab", 2);
    close(peer);
    peer = -1;
    // Ten bytes are asked for but two were sent, so drain ends because the carrier drops and not
    // because the count is reached.
    EXPECT_EQ(drain(t, 10), (bytes{'a', 'b'}));
    EXPECT_EQ(t.ReadByte(), 0);
    EXPECT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.Carrier(), 0);
    EXPECT_EQ(t.BytesReady(), 0);
}

TEST_F(TcpPair, APeerThatResetsDropsTheCarrierAndSendsDoNotKillTheProcess) {
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    peer = -1;
    bytes data(64 * 1024, 'x');
    for (int i = 0; i < 20 && t.Carrier(); ++i) {
        // One less than the block gives 65535, the largest length an unsigned short holds; the
        // full 65536 would be cast to 0.
        t.SendBytes(data.data(), static_cast<unsigned short>(data.size() - 1));
        t.BytesReady();
    }
    EXPECT_EQ(t.Carrier(), 0);
    EXPECT_EQ(t.ReadByte(), 0);
}

TEST_F(TcpPair, BytesReadAheadBeforeAResetAreStillDelivered) {
    net::write_all(peer, "abcd", 4);
    // The bytes must be in the channel's own buffer before the reset, so this polls for up to
    // about a second, 200 times 5 ms, until they show there.
    for (int i = 0; i < 200 && t.InboundCount == 0; ++i) {
        t.BytesReady();
        usleep(5000);
    }
    ASSERT_EQ(t.InboundCount, 4);
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    peer = -1;
    // Sending until the carrier drops makes sure that the channel has noticed the reset before the
    // buffered bytes are read.
    for (int i = 0; i < 200 && t.Carrier(); ++i) {
        t.SendByte('x');
        usleep(5000);
    }
    ASSERT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.BytesReady(), 1);
    unsigned char buf[8];
    // Eight bytes are asked for and the four buffered ones come back, although the connection is
    // already lost.
    EXPECT_EQ(t.ReadBytes(buf, sizeof buf), 4);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(t.ReadByte(), 0);
    EXPECT_EQ(t.BytesReady(), 0);
}

TEST_F(TcpPair, ASlowReaderGetsEveryByteInOrder) {
    const bytes data = pattern(4 * 1024 * 1024);
    bytes got;
    std::thread reader([&] {
        unsigned char buf[1024];
        while (got.size() < data.size()) {
            // Ten seconds of silence end the reader, so lost bytes fail the size check instead of
            // hanging the join.
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t r = recv(peer, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
            // A recv adds at most 1024 bytes, so the remainder falls below 1024 each time the
            // total passes a multiple of 256 KiB. The pause there lets the sender run ahead and
            // fill the buffers.
            if (got.size() % (256 * 1024) < 1024)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::size_t off = 0;
    bool queued = false;
    while (off < data.size()) {  // alternate direct sends and the queue
        // The 4194304 bytes go out as 69 chunks of 60000, which fits an unsigned short, and a last
        // one of 54304.
        std::size_t n = std::min<std::size_t>(60000, data.size() - off);
        unsigned char* p = const_cast<unsigned char*>(data.data() + off);
        if (queued) {
            t.BufferBytes(p, static_cast<unsigned short>(n));
            // The queue must be empty before the next direct send, which would otherwise overtake
            // what is left in it and break the order.
            t.UnbufferBytes();
        } else {
            t.SendBytes(p, static_cast<unsigned short>(n));
        }
        queued = !queued;
        off += n;
    }
    reader.join();
    EXPECT_EQ(t.ConnectionLost, 0);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(TcpPair, AbortEndsAnIdleReadAndDataEndsItAtOnce) {
    std::thread a([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&t.Abort, 1, __ATOMIC_RELAXED);
    });
    auto start = clk::now();
    EXPECT_EQ(t.ReadByte(), 0);
    a.join();
    EXPECT_LT(clk::now() - start, std::chrono::seconds(2));
    // Abort ends the read but not the connection, so the same channel can read again once the flag
    // is cleared.
    EXPECT_EQ(t.ConnectionLost, 0);
    __atomic_store_n(&t.Abort, 0, __ATOMIC_RELAXED);
    std::thread w([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        net::write_all(peer, "k", 1);
    });
    EXPECT_EQ(t.ReadByte(), 'k');
    w.join();
}

}  // namespace
