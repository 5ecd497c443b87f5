/*
 * Drives TTcpip against one process-wide fake of the socket layer, without a network. A test first
 * scripts the fake with receive batches, send results, waiting clients or failing steps, then
 * calls the object and checks its return values, its public members and the platform calls the
 * fake recorded. The script is used up in order, so it must be in place before the call that needs
 * it; once the send results run out, the fake takes whatever it is offered. The fake is reset at
 * the start of a test, and the Tcp fixture also hands its object a ready socket, so its tests
 * begin with data transfer.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "../fakes/sock_fake.h"
#include "comlink.h"

namespace {

using bytes = std::vector<unsigned char>;
using fake::ip4;
namespace sock = comlink::sock;

fake::sockets& net() { return fake::sockets::get(); }
// Sets Abort with a single relaxed atomic store, which changes the value and orders no other
// memory access.
void store_abort(TCom& c, unsigned short v) { __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED); }

TEST(TcpNew, StartsIdleWithEmptyTextsAndAnswersWithoutPlatformCalls) {
    net().reset();
    TTcpip t;
    EXPECT_EQ(t.DataSocket, 0u);
    EXPECT_EQ(t.ListenSocket, 0u);
    EXPECT_EQ(t.ConnectionLost, 0);
    EXPECT_EQ(t.LocalIP, 0u);
    EXPECT_STREQ(t.LocalAddress, "");
    EXPECT_STREQ(t.PeerAddress, "");
    // Carrier follows ConnectionLost and not the socket, so it is 1 even before there is a
    // connection.
    EXPECT_EQ(t.Carrier(), 1);
    unsigned char b[4] = {};
    EXPECT_EQ(t.BytesReady(), 0);
    EXPECT_EQ(t.ReadByte(), 0);
    EXPECT_EQ(t.ReadBytes(b, 4), 0);
    // Without a data socket the bytes are dropped quietly: no send is made and the connection does
    // not count as lost.
    t.SendBytes(b, 4);
    t.SendByte(1);
    EXPECT_EQ(t.WaitClient(), 0);
    EXPECT_EQ(net().recv_calls + net().accepts, 0);
    EXPECT_TRUE(net().send_sizes.empty());
}

TEST(TcpInitialize, ServerModeListensOnAllInterfacesAndRecordsTheAddresses) {
    net().reset();
    net().local_ip = ip4(192, 168, 1, 5);
    TTcpip t;
    // A second argument of 0 asks for a listening socket on the given port. The fake numbers its
    // sockets from 100.
    ASSERT_EQ(t.Initialize(2323, 0), 1);
    EXPECT_STREQ(t.LocalAddress, "192.168.1.5");
    EXPECT_EQ(t.LocalIP, ip4(192, 168, 1, 5));
    EXPECT_STREQ(t.PeerAddress, "0.0.0.0");
    EXPECT_EQ(t.ListenSocket, 100u);
    EXPECT_EQ(t.DataSocket, 0u);
    EXPECT_EQ(net().binds, std::vector<std::uint16_t>{2323});
    // The listening socket is made nonblocking, so WaitClient can answer 0 when nobody is waiting.
    EXPECT_EQ(net().nonblocking, std::vector<sock::socket_t>{100});
    EXPECT_EQ(net().listening, std::vector<sock::socket_t>{100});
}

TEST(TcpInitialize, EachFailureLeavesTheMembersAsDocumented) {
    struct Case {
        const char* what;
        bool startup, socket, bind, listen;
        unsigned int listen_socket;
        const char* peer;
    };
    const Case cases[] = {
        {"startup", false, true, true, true, 0, ""},
        {"socket", true, false, true, true, sock::kInvalid, ""},
        {"bind", true, true, false, true, 100, ""},
        {"listen", true, true, true, false, 100, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        net().reset();
        net().startup_ok = c.startup;
        net().socket_ok = c.socket;
        net().bind_ok = c.bind;
        net().listen_ok = c.listen;
        TTcpip t;
        EXPECT_EQ(t.Initialize(80, 0), 0) << c.what;
        EXPECT_EQ(t.ListenSocket, c.listen_socket) << c.what;
        EXPECT_STREQ(t.PeerAddress, c.peer) << c.what;
        // A failed Initialize does not mark the connection lost, whereas a failed ConnectServer
        // does.
        EXPECT_EQ(t.ConnectionLost, 0) << c.what;
    }
}

TEST(TcpInitialize, AnUnresolvableLocalNameLeavesTheLocalAddressEmpty) {
    net().reset();
    // The local address is for information only: without it Initialize still listens and returns
    // 1.
    net().has_local = false;
    TTcpip t;
    EXPECT_EQ(t.Initialize(80, 0), 1);
    EXPECT_EQ(t.LocalIP, 0u);
    EXPECT_STREQ(t.LocalAddress, "");
}

TEST(TcpInitialize, AHandedInSocketIsTakenOnTrust) {
    net().reset();
    net().local_ip = ip4(10, 0, 0, 1);
    TTcpip t;
    // A nonzero second argument becomes the data socket as it is. The port 9999 goes unused:
    // nothing is bound and ListenSocket stays 0.
    ASSERT_EQ(t.Initialize(9999, 0xBEEF), 1);
    EXPECT_EQ(t.DataSocket, 0xBEEFu);
    EXPECT_EQ(t.ListenSocket, 0u);
    EXPECT_STREQ(t.LocalAddress, "10.0.0.1");
    EXPECT_EQ(net().nonblocking, std::vector<sock::socket_t>{0xBEEF});
    EXPECT_TRUE(net().binds.empty());
}

TEST(TcpConnect, OnlyAValidDottedAddressSkipsTheNameLookup) {
    struct Case {
        const char* host;
        bool looked_up;
    };
    // To skip the lookup, a host needs exactly four numbers from 0 to 255, with no leading zero
    // and nothing after them. Whatever else comes in, the empty string included, is treated as a
    // name.
    const Case cases[] = {
        {"10.1.2.3", false}, {"0.0.0.0", false}, {"255.255.255.255", false}, {"1example.com", true},
        {"256.1.2.3", true}, {"1.2.3", true},    {"1.2.3.4.5", true},        {"01.2.3.4", true},
        {"1.2.3.4 ", true},  {"", true}};
    for (const Case& c : cases) {
        net().reset();
        net().names["1example.com"] = ip4(5, 6, 7, 8);
        TTcpip t;
        // ConnectServer takes a plain char*, so the literal is copied into a writable string
        // first.
        std::string host = c.host;
        t.ConnectServer(host.data(), 23);
        // Only the lookup is compared. Most of the names are unknown to the fake, so their
        // connects fail, which does not matter here.
        EXPECT_EQ(!net().lookups.empty(), c.looked_up) << c.host;
    }
    net().reset();
    TTcpip t;
    char host[] = "10.1.2.3";
    EXPECT_EQ(t.ConnectServer(host, 23), 1);
    ASSERT_EQ(net().connects.size(), 1u);
    EXPECT_EQ(net().connects[0].first, ip4(10, 1, 2, 3));
    EXPECT_EQ(net().connects[0].second, 23);
    EXPECT_EQ(t.DataSocket, 100u);
    EXPECT_EQ(net().nonblocking, std::vector<sock::socket_t>{100});
}

TEST(TcpConnect, AFailureMarksTheObjectLostForGood) {
    net().reset();
    TTcpip t;
    char bad[] = "no.such.host";
    // An unknown name and a null host both fail before a socket is created, so DataSocket keeps
    // its 0.
    EXPECT_EQ(t.ConnectServer(bad, 23), 0);
    EXPECT_EQ(t.ConnectServer(nullptr, 23), 0);
    EXPECT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.DataSocket, 0u);
    EXPECT_EQ(net().next_socket, 100u);  // no socket was created

    net().connect_ok = false;
    char host[] = "127.0.0.1";
    EXPECT_EQ(t.ConnectServer(host, 23), 0);
    EXPECT_EQ(t.DataSocket, 100u);  // kept for ClosePort

    net().connect_ok = true;
    // A later connect can succeed and return 1, but it does not clear ConnectionLost. Carrier
    // therefore stays 0 for the rest of this object's life, and a fresh connection needs a fresh
    // object.
    EXPECT_EQ(t.ConnectServer(host, 23), 1);
    EXPECT_EQ(t.ConnectionLost, 1);
    EXPECT_EQ(t.Carrier(), 0);
}

TEST(TcpWaitClient, TakesAWaitingClientAndLetsGoOfTheEarlierOne) {
    net().reset();
    TTcpip t;
    ASSERT_EQ(t.Initialize(80, 0), 1);
    EXPECT_EQ(t.WaitClient(), 0);
    net().clients.emplace_back(0x1234, ip4(192, 168, 1, 20));
    // The return value is the client's socket itself, the same value that goes into DataSocket.
    EXPECT_EQ(t.WaitClient(), 0x1234);
    EXPECT_EQ(t.DataSocket, 0x1234u);
    EXPECT_STREQ(t.PeerAddress, "192.168.1.20");
    EXPECT_STREQ(t.PeerName, "192.168.1.20");
    EXPECT_EQ(net().nonblocking.back(), 0x1234u);
    // With nobody waiting, the call still sets DataSocket to 0 and does not close the old socket.
    // A caller that wants to go on with 0x1234, or close it, must have kept the number.
    EXPECT_EQ(t.WaitClient(), 0);
    EXPECT_EQ(t.DataSocket, 0u);
    EXPECT_TRUE(net().closed.empty());
}

TEST(TcpWaitClient, TheNextCallerGetsNoneOfTheEarlierCallersBytes) {
    net().reset();
    TTcpip t;
    ASSERT_EQ(t.Initialize(80, 0), 1);
    net().clients.emplace_back(7, ip4(1, 2, 3, 4));
    ASSERT_EQ(t.WaitClient(), 7);
    const std::string secret = "client1-secret";
    net().recvs = {fake::sockets::bytes(bytes(secret.begin(), secret.end()))};
    unsigned char buf[64];
    // The receive takes in all 14 bytes but hands out only 4, so 10 bytes of the first client sit
    // in the buffer when the second one arrives.
    ASSERT_EQ(t.ReadBytes(buf, 4), 4);
    unsigned char queued[] = "for client 1";
    t.BufferBytes(queued, 5);
    ASSERT_EQ(t.OutboundCount, 5);

    net().clients.emplace_back(8, ip4(1, 2, 3, 5));
    // Taking a client empties both buffers. Otherwise the second caller would read the rest of the
    // first one's text and be sent the five bytes queued for it.
    ASSERT_EQ(t.WaitClient(), 8);
    EXPECT_EQ(t.InboundCount, 0);
    EXPECT_EQ(t.OutboundCount, 0);
    const std::string hello = "hello";
    net().recvs = {fake::sockets::bytes(bytes(hello.begin(), hello.end()))};
    ASSERT_EQ(t.ReadBytes(buf, 64), 5);
    EXPECT_EQ(std::string(buf, buf + 5), hello);
    t.UnbufferBytes();
    EXPECT_TRUE(net().sent.empty());
}

TEST(TcpClosePort, ClosesBothSocketsOnceAndKeepsTheRest) {
    net().reset();
    TTcpip t;
    ASSERT_EQ(t.Initialize(80, 0), 1);
    net().clients.emplace_back(7, ip4(1, 2, 3, 4));
    ASSERT_EQ(t.WaitClient(), 7);
    t.ClosePort();
    // The second call finds both sockets already let go and closes nothing. Closing twice could
    // hit an unrelated socket that had been given the same number since.
    t.ClosePort();
    EXPECT_EQ(net().closed, (std::vector<sock::socket_t>{7, 100}));
    EXPECT_STREQ(t.PeerAddress, "1.2.3.4");
}

class Tcp : public ::testing::Test {
protected:
    void SetUp() override {
        net().reset();
        // Socket 5 is handed in, so no listen or connect comes before the transfer tests.
        ASSERT_EQ(t.Initialize(0, 5), 1);
    }
    TTcpip t;
};

TEST_F(Tcp, ReadsServeOneBatchFromTheBuffer) {
    bytes batch(12);
    std::iota(batch.begin(), batch.end(), 1);
    // The first receive would block, so the object waits once and receives again. Of the 12 bytes,
    // 5 go to the caller and 7 stay. The second read returns those 7 without another receive and
    // does not wait to fill its 100.
    net().recvs = {fake::sockets::code(sock::kWouldBlock), fake::sockets::bytes(batch)};
    unsigned char buf[100];
    EXPECT_EQ(t.ReadBytes(buf, 5), 5);
    EXPECT_EQ(bytes(buf, buf + 5), bytes(batch.begin(), batch.begin() + 5));
    EXPECT_EQ(t.InboundCount, 7);
    EXPECT_EQ(t.ReadBytes(buf, 100), 7);
    EXPECT_EQ(bytes(buf, buf + 7), bytes(batch.begin() + 5, batch.end()));
    EXPECT_EQ(net().recv_calls, 2);
    EXPECT_EQ(net().waits, 1);
}

TEST_F(Tcp, ReadBytesOfZeroWaitsForDataAndLeavesItBuffered) {
    net().recvs = {fake::sockets::code(sock::kWouldBlock), fake::sockets::bytes({9, 8})};
    unsigned char b;
    // A count of 0 is still a blocking call: it returns only once data is there, and leaves the
    // data for the next read.
    EXPECT_EQ(t.ReadBytes(&b, 0), 0);
    EXPECT_EQ(t.InboundCount, 2);
    EXPECT_EQ(t.ReadByte(), 9);
}

// A receive result of 0 is the peer's orderly close. Both endings give the same state, and since a
// loss is final each round needs its own object.
TEST_F(Tcp, APeerCloseOrABrokenReceiveLosesTheConnection) {
    for (long code : {0L, sock::kBroken}) {
        TTcpip c;
        ASSERT_EQ(c.Initialize(0, 5), 1);
        net().recvs = {fake::sockets::code(code)};
        EXPECT_EQ(c.ReadByte(), 0);
        EXPECT_EQ(c.ConnectionLost, 1);
        EXPECT_EQ(c.Carrier(), 0);
        EXPECT_EQ(c.BytesReady(), 0);
        // From here the count must not move: a lost object answers reads and sends without
        // touching the socket.
        int calls = net().recv_calls;
        unsigned char b[2];
        EXPECT_EQ(c.ReadBytes(b, 2), 0);
        c.SendBytes(b, 2);
        EXPECT_EQ(net().recv_calls, calls);
        EXPECT_TRUE(net().send_sizes.empty());
    }
}

TEST_F(Tcp, BufferedBytesAreHeldBackWhileAborted) {
    net().recvs = {fake::sockets::bytes({1, 2})};
    // This test for input is what pulls the two bytes into the buffer, so the checks below are
    // about buffered data and not about a receive.
    ASSERT_EQ(t.BytesReady(), 1);
    store_abort(t, 1);
    EXPECT_EQ(t.BytesReady(), 0);
    // The 0 here is not a data byte: InboundCount is still 2, so nothing was taken.
    EXPECT_EQ(t.ReadByte(), 0);
    EXPECT_EQ(t.InboundCount, 2);
}

// Bytes that arrived before a send found the connection broken are still
// read out; after them the reads end at once, without a receive.
TEST_F(Tcp, BytesReceivedBeforeALossAreStillDelivered) {
    // The loss is found once by a flush and once by a direct send; what was already received must
    // survive both.
    for (int direct = 0; direct < 2; ++direct) {
        net().reset();
        TTcpip c;
        ASSERT_EQ(c.Initialize(0, 5), 1);
        net().recvs = {fake::sockets::bytes({1, 2, 3, 4})};
        ASSERT_EQ(c.BytesReady(), 1);
        EXPECT_EQ(c.ReadByte(), 1);
        net().sends = {sock::kBroken};
        unsigned char out[2] = {9, 9};
        if (direct) {
            c.SendBytes(out, 2);
        } else {
            c.BufferBytes(out, 2);
            c.UnbufferBytes();
        }
        ASSERT_EQ(c.ConnectionLost, 1);
        EXPECT_EQ(c.Carrier(), 0);
        // ConnectionLost alone does not make BytesReady answer 0. Three bytes are still buffered
        // and count as ready until they are read.
        EXPECT_EQ(c.BytesReady(), 1);
        unsigned char buf[8];
        EXPECT_EQ(c.ReadBytes(buf, 8), 3);
        EXPECT_EQ(bytes(buf, buf + 3), (bytes{2, 3, 4}));
        int calls = net().recv_calls;
        EXPECT_EQ(c.BytesReady(), 0);
        EXPECT_EQ(c.ReadByte(), 0);
        EXPECT_EQ(c.ReadBytes(buf, 8), 0);
        EXPECT_EQ(net().recv_calls, calls);
        c.SendBytes(out, 2);
        // The one recorded send is the one that broke; the send after the loss never reaches the
        // socket.
        EXPECT_EQ(net().send_sizes.size(), 1u);
    }
}

TEST_F(Tcp, ClearInboundDropsTheBatchAndTheNextTestReceivesAfresh) {
    net().recvs = {fake::sockets::bytes({1, 2}), fake::sockets::bytes({3})};
    ASSERT_EQ(t.BytesReady(), 1);
    t.ClearInbound();
    // The cleared batch cannot satisfy this test, so it makes a new receive, which brings the 3.
    EXPECT_EQ(t.BytesReady(), 1);
    EXPECT_EQ(t.ReadByte(), 3);
}

TEST_F(Tcp, ASendThatFindsTheSocketFullWaitsInsteadOfDropping) {
    bytes data(10);
    std::iota(data.begin(), data.end(), 0);
    // Of ten bytes 4 go out, two tries are refused, 3 go out, and the fake takes the last 3. Each
    // of the first four sends leaves a rest, so there are four waits.
    net().sends = {4, sock::kWouldBlock, sock::kWouldBlock, 3};
    t.SendBytes(data.data(), 10);
    EXPECT_EQ(net().sent, data);
    EXPECT_EQ(t.ConnectionLost, 0);
    EXPECT_EQ(net().waits, 4);

    net().sends = {sock::kWouldBlock};
    t.SendByte(0x55);
    EXPECT_EQ(net().sent.back(), 0x55);
}

TEST_F(Tcp, ASendThatTakesNothingOrBreaksLosesTheConnection) {
    unsigned char b[3] = {1, 2, 3};
    // For a direct send, a result of 0 ends the connection, while kWouldBlock only makes it wait.
    net().sends = {0};
    t.SendBytes(b, 3);
    EXPECT_EQ(t.ConnectionLost, 1);

    TTcpip c;
    ASSERT_EQ(c.Initialize(0, 5), 1);
    net().sends = {sock::kBroken};
    c.SendByte(1);
    EXPECT_EQ(c.ConnectionLost, 1);
}

TEST_F(Tcp, SendBytesOfZeroMakesNoCall) {
    unsigned char b = 1;
    t.SendBytes(&b, 0);
    EXPECT_TRUE(net().send_sizes.empty());
}

TEST_F(Tcp, AFlushInterruptedByAFullSocketSendsTheRestInOrder) {
    bytes data(100);
    std::iota(data.begin(), data.end(), 0);
    t.BufferBytes(data.data(), 100);
    // The flush offers 100 and 30 go, then 70 are offered three times until 50 go, then the last
    // 20. A result of 0 is just tried again here, unlike in SendBytes.
    net().sends = {30, sock::kWouldBlock, 0, 50};
    t.UnbufferBytes();
    EXPECT_EQ(net().sent, data);
    EXPECT_EQ(t.OutboundCount, 0);
    EXPECT_EQ(net().send_sizes, (std::vector<std::size_t>{100, 70, 70, 70, 20}));
}

TEST_F(Tcp, ABrokenFlushKeepsTheUnsentBytesAtTheFront) {
    bytes data(100);
    std::iota(data.begin(), data.end(), 0);
    t.BufferBytes(data.data(), 100);
    net().sends = {40, sock::kBroken};
    t.UnbufferBytes();
    EXPECT_EQ(t.ConnectionLost, 1);
    ASSERT_EQ(t.OutboundCount, 60);
    // The 60 bytes that did not go out are moved down to the start of OutboundBuffer, so
    // OutboundCount and the buffer's front stay in step.
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), t.OutboundBuffer));
}

TEST_F(Tcp, ClearOutboundEmptiesTheQueue) {
    t.BufferByte(1);
    t.ClearOutbound();
    EXPECT_EQ(t.OutboundCount, 0);
    t.UnbufferBytes();
    EXPECT_TRUE(net().send_sizes.empty());
}

}  // namespace
