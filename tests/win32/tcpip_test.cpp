// The TCP channel on Windows Sockets, over loopback.
#include <gtest/gtest.h>
#include <winsock.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "data.h"
#include "comlink.h"

namespace {

using data::bytes;
using data::drain;
using data::pattern;

// The file-scope object runs WSAStartup before main starts, because the raw socket calls in the
// helpers below fail until Winsock is initialised. 0x0101 asks for version 1.1.
struct Winsock {
    Winsock() {
        WSADATA d;
        WSAStartup(0x0101, &d);
    }
} winsock;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the port the system chose for a socket bound to port 0, converted to host order.
unsigned short port_of(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// On success the caller owns the socket and must close it; on failure it is closed here and
// INVALID_SOCKET comes back.
SOCKET connect_to(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Once listen has run, the system completes connections into the backlog. A test can therefore
// connect first and call accept_one afterwards on the same thread without deadlock.
struct Listener {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    unsigned short port = 0;
    Listener() {
        sockaddr_in a = loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(s, 4);
        port = port_of(s);
    }
    ~Listener() { closesocket(s); }
    SOCKET accept_one() { return accept(s, nullptr, nullptr); }
};

// TCP may deliver the bytes in pieces, so this loops until at least n have come. The result is
// shorter if the peer closes or recv fails, and longer if more than n were already waiting.
bytes recv_n(SOCKET s, std::size_t n) {
    bytes out;
    char buf[4096];
    while (out.size() < n) {
        int r = recv(s, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

TEST(WinTcp, ServerModeAcceptsAClientAndCarriesData) {
    TTcpip server;
    ASSERT_EQ(server.Initialize(0, 0), 1);
    EXPECT_STREQ(server.PeerAddress, "0.0.0.0");
    EXPECT_EQ(server.WaitClient(), 0);
    SOCKET peer = connect_to(port_of(server.ListenSocket));
    ASSERT_NE(peer, INVALID_SOCKET);
    unsigned short s = 0;
    // WaitClient returns 0 while no client is there, so it is polled, with a 1 ms sleep between up
    // to 5000 tries.
    for (int i = 0; i < 5000 && (s = server.WaitClient()) == 0; ++i) Sleep(1);
    ASSERT_NE(s, 0);
    EXPECT_STREQ(server.PeerAddress, "127.0.0.1");
    EXPECT_STREQ(server.PeerName, "127.0.0.1");
    send(peer, "ping", 4, 0);
    EXPECT_EQ(drain(server, 4), (bytes{'p', 'i', 'n', 'g'}));
    unsigned char pong[] = {'p', 'o', 'n', 'g'};
    server.SendBytes(pong, 4);
    EXPECT_EQ(recv_n(peer, 4), bytes(pong, pong + 4));
    closesocket(peer);
    // A 0 from ReadByte could also be a data byte; the carrier check is what tells the loss of the
    // peer.
    EXPECT_EQ(server.ReadByte(), 0);
    EXPECT_EQ(server.Carrier(), 0);
}

TEST(WinTcp, ClientModeAndAHandedInSocket) {
    Listener l;
    TTcpip client;
    char host[] = "127.0.0.1";
    ASSERT_EQ(client.ConnectServer(host, l.port), 1);
    SOCKET peer = l.accept_one();
    bytes data = pattern(300000);
    // Sending runs on its own thread since 300000 bytes can fill the socket buffers and block
    // until recv_n drains them. The five blocks, at offsets 0 to 240000, are 60000 bytes each to
    // fit the unsigned short count.
    std::thread sender([&] {
        for (std::size_t off = 0; off < data.size(); off += 60000)
            client.SendBytes(data.data() + off, 60000);
    });
    bytes got = recv_n(peer, data.size());
    sender.join();
    EXPECT_TRUE(got == data);
    closesocket(peer);

    SOCKET mine = connect_to(l.port);
    SOCKET other = l.accept_one();
    TTcpip handed;
    ASSERT_EQ(handed.Initialize(1, static_cast<unsigned short>(mine)), 1);
    send(other, "xy", 2, 0);
    EXPECT_EQ(handed.ReadByte(), 'x');
    handed.BufferByte('!');
    handed.UnbufferBytes();
    EXPECT_EQ(recv_n(other, 1), bytes{'!'});
    closesocket(other);
}

TEST(WinTcp, AnUnresolvableHostLeavesTheObjectLost) {
    TTcpip t;
    // The .invalid top-level domain is reserved, so the lookup cannot succeed.
    char name[] = "no-such-host.invalid";
    EXPECT_EQ(t.ConnectServer(name, 80), 0);
    EXPECT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.DataSocket, 0u);
}

// A peer on the Linux side, started by the test script: it echoes.
TEST(WinTcp, TalksToALinuxPeer) {
    const char* port = std::getenv("COMLINK_LINUX_ECHO_PORT");
    if (!port) GTEST_SKIP() << "no Linux-side echo peer";
    TTcpip t;
    char host[] = "127.0.0.1";
    ASSERT_EQ(t.ConnectServer(host, static_cast<unsigned short>(std::atoi(port))), 1);
    unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    t.SendBytes(hello, 5);
    EXPECT_EQ(drain(t, 5), bytes(hello, hello + 5));
}

TEST(WinTcp, AbortEndsAnIdleRead) {
    Listener l;
    TTcpip t;
    char host[] = "127.0.0.1";
    ASSERT_EQ(t.ConnectServer(host, l.port), 1);
    SOCKET peer = l.accept_one();
    // The peer stays connected but sends nothing, so only Abort can end the read.
    std::thread a([&] {
        Sleep(50);
        __atomic_store_n(&t.Abort, 1, __ATOMIC_RELAXED);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.ReadByte(), 0);
    a.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    closesocket(peer);
}

}  // namespace
