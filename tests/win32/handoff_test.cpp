// Handing an accepted socket to a child process: the parent accepts with
// WaitClient, the child inherits the socket and adopts it with
// Initialize(0, socket). Under wine a child can receive on an inherited
// socket but not send (send fails with WSAENOTSOCK, wine's own limit; real
// Windows allows it), so the child here only reads.
#include <gtest/gtest.h>
#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "data.h"
#include "comlink.h"

// The child: adopts the socket from its command line and reads the pattern.
int socket_child(int argc, char** argv) {
    if (argc < 3) return 2;
    TTcpip t;
    if (!t.Initialize(0, static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 10)))) return 3;
    std::size_t n = std::strtoul(argv[2], nullptr, 10);
    return data::drain(t, n) == data::pattern(n, 5) ? 0 : 1;
}

namespace {

unsigned short port_of(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(WinHandoff, AChildAdoptsASocketAcceptedByWaitClient) {
    TTcpip server;
    ASSERT_EQ(server.Initialize(0, 0), 1);
    SOCKET peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_of(server.ListenSocket));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    unsigned short s = 0;
    for (int i = 0; i < 2000 && s == 0; ++i) {
        s = server.WaitClient();
        if (s == 0) Sleep(1);
    }
    ASSERT_NE(s, 0);

    // The accepted socket is inheritable as the platform made it.
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(s)), &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
    // The listening socket is not for the child: the parent keeps it alone.
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(server.ListenSocket)),
                         HANDLE_FLAG_INHERIT, 0);

    const std::size_t n = 5000;
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    char cmd[2 * MAX_PATH];
    std::snprintf(cmd, sizeof cmd, "\"%s\" --child socket-read %u %u", exe, s,
                  static_cast<unsigned>(n));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    // The parent's side of the hand-off: close its copy and let go of it.
    closesocket(s);
    server.DataSocket = 0;

    data::bytes out = data::pattern(n, 5);
    ASSERT_EQ(send(peer, reinterpret_cast<const char*>(out.data()), static_cast<int>(n), 0),
              static_cast<int>(n));
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 98);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(code, 0u);
    closesocket(peer);
}

TEST(WinHandoff, AdoptingLeavesTheInheritanceOfTheHandlesAsGiven) {
    for (DWORD flag : {DWORD{0}, DWORD{HANDLE_FLAG_INHERIT}}) {
        SCOPED_TRACE(flag ? "inheritable" : "not inheritable");
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        HANDLE sh = reinterpret_cast<HANDLE>(s);
        SetHandleInformation(sh, HANDLE_FLAG_INHERIT, flag);
        DWORD now = 0;
        {
            TTcpip t;
            ASSERT_EQ(t.Initialize(0, static_cast<unsigned short>(s)), 1);
            ASSERT_TRUE(GetHandleInformation(sh, &now));
            EXPECT_EQ(now & HANDLE_FLAG_INHERIT, flag);
        }

        HANDLE r, w;
        ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
        SetHandleInformation(r, HANDLE_FLAG_INHERIT, flag);
        SetHandleInformation(w, HANDLE_FLAG_INHERIT, flag);
        TPipe c;
        ASSERT_EQ(c.ConnectServer(r, w), 1);
        c.SendByte('x');
        EXPECT_EQ(c.ReadByte(), 'x');
        for (HANDLE h : {r, w}) {
            ASSERT_TRUE(GetHandleInformation(h, &now));
            EXPECT_EQ(now & HANDLE_FLAG_INHERIT, flag);
        }
    }
}

}  // namespace
