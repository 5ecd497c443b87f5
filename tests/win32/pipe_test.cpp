// The pipe channel with a child .exe that inherits the far ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "comlink.h"

using bytes = std::vector<unsigned char>;

// The child: adopts the two handles from its command line and echoes.
int pipe_child(int argc, char** argv) {
    if (argc < 3) return 2;
    TPipe p;
    p.ConnectServer(reinterpret_cast<void*>(std::strtoul(argv[1], nullptr, 10)),
                    reinterpret_cast<void*>(std::strtoul(argv[2], nullptr, 10)));
    if (std::string(argv[0]) == "pipe-exit") return 0;
    unsigned char buf[4096];
    if (std::string(argv[0]) == "pipe-poll") {
        // Reads only what a peek says has come, as a polling program does.
        for (;;) {
            if (!p.BytesReady()) {
                if (p.Abort) return 0;  // the pipe broke: the parent is done
                Sleep(1);
                continue;
            }
            unsigned short n = p.ReadBytes(buf, sizeof buf);
            p.SendBytes(buf, n);
        }
    }
    for (;;) {
        unsigned short n = p.ReadBytes(buf, sizeof buf);
        if (n == 0) return 0;
        p.SendBytes(buf, n);
    }
}

namespace {

struct Child {
    PROCESS_INFORMATION pi{};
    bool start(const char* mode, TPipe& p) {
        // Our own ends stay with us: the child must see the end of its input.
        SetHandleInformation(p.ReadHandle, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(p.WriteHandle, HANDLE_FLAG_INHERIT, 0);
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        char cmd[2 * MAX_PATH];
        std::snprintf(cmd, sizeof cmd, "\"%s\" --child %s %lu %lu", exe, mode,
                      static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(p.PeerReadHandle)),
                      static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(p.PeerWriteHandle)));
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (!CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
            return false;
        CloseHandle(p.PeerReadHandle);
        CloseHandle(p.PeerWriteHandle);
        p.PeerReadHandle = p.PeerWriteHandle = INVALID_HANDLE_VALUE;
        return true;
    }
    DWORD wait() {
        DWORD code = 99;
        if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 98);
            return 98;
        }
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
};

TEST(WinPipe, TwoObjectsInOneProcess) {
    TPipe a, b;
    ASSERT_EQ(a.Initialize(), 1);
    ASSERT_EQ(b.ConnectServer(a.PeerReadHandle, a.PeerWriteHandle), 1);
    unsigned char abc[] = {'a', 'b', 'c'};
    a.SendBytes(abc, 3);
    EXPECT_EQ(b.BytesReady(), 1);
    EXPECT_EQ(b.ReadByte(), 'a');
    b.BufferBytes(abc, 3);
    b.UnbufferBytes();
    unsigned char buf[8];
    EXPECT_EQ(a.ReadBytes(buf, 8), 3);
    b.ReadHandle = b.WriteHandle = INVALID_HANDLE_VALUE;  // a owns them
}

TEST(WinPipe, AbortEndsASendIntoAFullPipe) {
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);  // nobody reads the far end
    std::vector<unsigned char> block(32768, 'f');
    std::thread t([&] {
        Sleep(200);
        __atomic_store_n(&p.Abort, 1, __ATOMIC_RELAXED);
    });
    DWORD start = GetTickCount();
    for (int i = 0; i < 1000 && !__atomic_load_n(&p.Abort, __ATOMIC_RELAXED); ++i)
        p.SendBytes(block.data(), 32768);
    t.join();
    EXPECT_LT(GetTickCount() - start, 5000u);
}

TEST(WinPipe, AChildEchoesAMegabyteUnchanged) {
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);
    Child c;
    ASSERT_TRUE(c.start("pipe-echo", p));
    bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i ^ (i >> 11));
    std::thread sender([&] {
        for (std::size_t off = 0; off < data.size(); off += 32768)
            p.SendBytes(data.data() + off, 32768);
    });
    bytes back;
    unsigned char buf[8192];
    while (back.size() < data.size()) {
        unsigned short n = p.ReadBytes(buf, sizeof buf);
        if (n == 0) break;
        back.insert(back.end(), buf, buf + n);
    }
    sender.join();
    EXPECT_TRUE(back == data);
    CloseHandle(p.WriteHandle);  // the child's read fails: it exits
    p.WriteHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(c.wait(), 0u);
}

// Both ends poll: a send that offers more than the pipe holds must still go
// by what the pipe took, in passes, until all of it is there.
TEST(WinPipe, AMegabyteEachWayWithAChildThatPolls) {
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);
    Child c;
    ASSERT_TRUE(c.start("pipe-poll", p));
    bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>((i * 7) ^ (i >> 9));
    std::thread sender([&] {
        for (std::size_t off = 0; off < data.size(); off += 60000) {
            std::size_t k = data.size() - off < 60000 ? data.size() - off : 60000;
            p.SendBytes(data.data() + off, static_cast<unsigned short>(k));
        }
    });
    bytes back;
    unsigned char buf[8192];
    DWORD start = GetTickCount();
    while (back.size() < data.size() && GetTickCount() - start < 60000) {
        if (!p.BytesReady()) {
            Sleep(1);
            continue;
        }
        unsigned short n = p.ReadBytes(buf, sizeof buf);
        back.insert(back.end(), buf, buf + n);
    }
    if (back.size() < data.size()) __atomic_store_n(&p.Abort, 1, __ATOMIC_RELAXED);
    sender.join();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    CloseHandle(p.WriteHandle);  // the child's peek fails: it exits
    p.WriteHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(c.wait(), 0u);
}

TEST(WinPipe, AChildThatExitsBreaksThePipe) {
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);
    Child c;
    ASSERT_TRUE(c.start("pipe-exit", p));
    EXPECT_EQ(c.wait(), 0u);
    EXPECT_EQ(p.BytesReady(), 0);
    EXPECT_EQ(p.Abort, 1);
    p.Abort = 0;
    unsigned char b[100] = {};
    p.SendBytes(b, 100);  // the broken pipe ends the send and raises Abort
    EXPECT_EQ(p.Abort, 1);
}

}  // namespace
