// Handing an accepted socket to a child process on POSIX: the library's
// sockets are close-on-exec, so the parent clears that flag on the one socket
// it hands over, starts the child, and closes its own copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data.h"
#include "child.h"
#include "comlink.h"
#include "net.h"

// The child: adopts the socket named on its command line and echoes n bytes.
int socket_child(const std::string&, const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    int fd = std::stoi(args[0]);
    if (fcntl(fd, F_GETFD) < 0) return 3;  // not inherited
    TTcpip t;
    if (!t.Initialize(0, static_cast<unsigned short>(fd))) return 4;
    std::size_t n = std::stoul(args[1]);
    data::bytes got = data::drain(t, n);
    t.SendBytes(got.data(), static_cast<unsigned short>(got.size()));
    return got.size() == n ? 0 : 1;
}

namespace {

TEST(TcpHandoff, AChildAdoptsTheAcceptedSocketOnlyWhenTheParentLetsItInherit) {
    struct Case {
        bool inherit;
        int child_exit;
    } cases[] = {{true, 0}, {false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inherit ? "close-on-exec cleared" : "close-on-exec kept");
        TTcpip server;
        ASSERT_EQ(server.Initialize(0, 0), 1);
        int peer = net::connect_to(net::local_port(static_cast<int>(server.ListenSocket)));
        ASSERT_GE(peer, 0);
        unsigned short s = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((s = server.WaitClient()) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(s, 0);
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
        if (c.inherit) fcntl(s, F_SETFD, 0);  // the parent's one call before it starts the child

        const std::size_t n = 3000;
        pid_t pid = start_child("socket-echo", {std::to_string(s), std::to_string(n)});
        // The parent's side: close its copy and let go of it; the listening
        // socket stays with the parent (close-on-exec, so the child never had it).
        close(s);
        server.DataSocket = 0;
        if (c.inherit) {
            data::bytes out = data::pattern(n, 9);
            net::write_all(peer, out.data(), n);
            EXPECT_EQ(net::read_n(peer, n), out);
        }
        EXPECT_EQ(wait_child(pid), c.child_exit);
        close(peer);
    }
}

TEST(Handoff, AdoptingLeavesTheInheritanceOfTheHandlesAsGiven) {
    for (int flag : {0, FD_CLOEXEC}) {
        SCOPED_TRACE(flag ? "close-on-exec" : "inheritable");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFD, flag);
        {
            TTcpip t;
            ASSERT_EQ(t.Initialize(0, static_cast<unsigned short>(sv[0])), 1);
            unsigned char x = 'x';
            t.SendBytes(&x, 1);
            EXPECT_EQ(fcntl(sv[0], F_GETFD) & FD_CLOEXEC, flag);
        }
        close(sv[1]);

        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[0], F_SETFD, flag);
        fcntl(p[1], F_SETFD, flag);
        TPipe c;
        ASSERT_EQ(c.ConnectServer(reinterpret_cast<void*>(static_cast<intptr_t>(p[0])),
                                  reinterpret_cast<void*>(static_cast<intptr_t>(p[1]))),
                  1);
        c.SendByte('x');
        EXPECT_EQ(c.ReadByte(), 'x');
        EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, flag);
        EXPECT_EQ(fcntl(p[1], F_GETFD) & FD_CLOEXEC, flag);
    }
}

}  // namespace
