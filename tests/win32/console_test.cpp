// The console channel under wine on a pty: key events are injected into the
// console's input queue with WriteConsoleInputA.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "comlink.h"

namespace {

struct Console {
    HANDLE in =
        CreateFileA("conin$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok() const { return in != INVALID_HANDLE_VALUE; }
    void key(WORD vk, WORD scan, char ch, BOOL down = TRUE, WORD repeat = 1, DWORD control = 0) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = repeat;
        r.Event.KeyEvent.wVirtualKeyCode = vk;
        r.Event.KeyEvent.wVirtualScanCode = scan;
        r.Event.KeyEvent.uChar.AsciiChar = ch;
        r.Event.KeyEvent.dwControlKeyState = control;
        DWORD n;
        WriteConsoleInputA(in, &r, 1, &n);
    }
};

std::vector<int> read(TStdio& io, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(io.ReadByte());
    return v;
}

TEST(WinConsole, InjectedKeysGiveBytesPairsAndRepeats) {
    Console c;
    if (!c.ok()) GTEST_SKIP() << "no console";
    FlushConsoleInputBuffer(c.in);
    TStdio io;
    EXPECT_EQ(io.BytesReady(), 0);
    c.key(VK_SHIFT, 0x2A, 0);         // Shift down: skipped
    c.key(VK_SHIFT, 0x2A, 0, FALSE);  // and up
    EXPECT_EQ(io.BytesReady(), 0);
    c.key(VK_SHIFT, 0x2A, 0);
    c.key('A', 0x1E, 'A');
    c.key('A', 0x1E, 'A', FALSE);
    c.key(VK_SHIFT, 0x2A, 0, FALSE);
    c.key('X', 0x2D, 'x', TRUE, 3);
    c.key(VK_UP, 0x48, 0, TRUE, 1, ENHANCED_KEY);
    c.key(VK_F1, 0x3B, 0, TRUE, 2);
    c.key(VK_RETURN, 0x1C, 13, TRUE, 1, ENHANCED_KEY);  // keypad Enter
    c.key(VK_RETURN, 0x1C, 13);
    EXPECT_EQ(io.BytesReady(), 1);
    EXPECT_EQ(read(io, 13),
              (std::vector<int>{'A', 'x', 'x', 'x', 0, 0x48, 0, 0x3B, 0, 0x3B, 0, 0x1C, 13}));
    EXPECT_EQ(io.BytesReady(), 0);
    // Ctrl+C typed while ReadByte waits is a key like any other. (Outside a
    // read, input is processed and Ctrl+C would interrupt the process.)
    std::thread typist([&] {
        Sleep(200);
        c.key('C', 0x2E, 3, TRUE, 1, LEFT_CTRL_PRESSED);
    });
    EXPECT_EQ(io.ReadByte(), 3);
    typist.join();
}

TEST(WinConsole, ReadBytesTakesOnlyWaitingKeysAndLeavesTheScanCode) {
    Console c;
    if (!c.ok()) GTEST_SKIP() << "no console";
    FlushConsoleInputBuffer(c.in);
    TStdio io;
    unsigned char buf[5];
    EXPECT_EQ(io.ReadBytes(buf, 5), 0);
    c.key(VK_UP, 0x48, 0, TRUE, 1, ENHANCED_KEY);
    EXPECT_EQ(io.ReadBytes(buf, 5), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(io.ReadByte(), 0x48);
}

}  // namespace
