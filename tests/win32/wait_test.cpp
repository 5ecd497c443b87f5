// Every wait of the DLL: each goes on until another thread sets Abort, ends
// soon after it, and meanwhile sleeps in the platform instead of spinning.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <vector>

#include "waits.h"
#include "comlink.h"

namespace {

using namespace waits;

std::vector<unsigned char> block(32768, 'w');

// A connection over loopback with small buffers whose peer never reads.
struct tcp_link {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    TTcpip t;
    bool open() {
        WSADATA d;
        if (WSAStartup(0x0101, &d) != 0) return false;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        char host[] = "127.0.0.1";
        if (!t.ConnectServer(host, ntohs(a.sin_port))) return false;
        peer = accept(listener, nullptr, nullptr);
        int small = 4096;
        setsockopt(static_cast<SOCKET>(t.DataSocket), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<char*>(&small), sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
        return peer != INVALID_SOCKET;
    }
    ~tcp_link() {
        if (peer != INVALID_SOCKET) closesocket(peer);
        if (listener != INVALID_SOCKET) closesocket(listener);
        WSACleanup();
    }
};

// The waits of this platform alone.
const wait_case kOwn[] = {
    // Every call on a port whose USB adapter was pulled out fails at once. A
    // file at its end stands in for it: its reads bring nothing at once, and
    // the driver's receive count cannot be asked.
    {"serial: a read on a port that cannot be asked",
     [](outcome& o) {
         char path[MAX_PATH];
         std::snprintf(path, sizeof path, "comlink-gone-%lu.txt", GetCurrentProcessId());
         HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         {
             TSerial s;
             s.PortHandle = h;  // the destructor closes it
             o = until_aborted(s, [&] { s.ReadByte(); });
         }
         DeleteFileA(path);
         return true;
     }},
};

TEST(WinWaits, EveryWaitLastsUntilAbortEndsItAndNeverSpins) {
    waits::check_every_wait(shared_cases<tcp_link>(block), kOwn);
}

}  // namespace
