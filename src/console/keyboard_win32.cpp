// The keyboard on Windows: the console's own input queue, "conin$".
#include <windows.h>

#include "keyboard.h"

namespace comlink::keyboard {
namespace {

HANDLE input = INVALID_HANDLE_VALUE;  // opened once, kept until the process ends

void convert(const INPUT_RECORD& r, event& e) {
    e = event{r.EventType, false, 0, 0, 0, 0, 0};
    if (r.EventType != KEY_EVENT) return;
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    e.down = k.bKeyDown != 0;
    e.repeat = k.wRepeatCount;
    e.vk = k.wVirtualKeyCode;
    e.scan = k.wVirtualScanCode;
    e.ch = static_cast<std::uint8_t>(k.uChar.AsciiChar);
    e.control = k.dwControlKeyState;
}

}  // namespace

bool open() {
    // Write access as well: wine refuses SetConsoleMode on an input handle
    // without it, and the read would then keep Ctrl+C processed. Read access
    // alone is the fallback.
    if (input == INVALID_HANDLE_VALUE)
        input =
            CreateFileA("conin$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        input = CreateFileA("conin$", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    return input != INVALID_HANDLE_VALUE;
}

int peek(event& e) {
    INPUT_RECORD r;
    DWORD n = 0;
    if (!PeekConsoleInputA(input, &r, 1, &n)) return -1;
    if (n == 0) return 0;
    convert(r, e);
    return 1;
}

bool read(event& e) {
    INPUT_RECORD r;
    DWORD n = 0;
    if (!ReadConsoleInputA(input, &r, 1, &n) || n == 0) return false;
    convert(r, e);
    return true;
}

bool get_mode(std::uint32_t& mode) {
    DWORD m = 0;
    if (!GetConsoleMode(input, &m)) return false;
    mode = m;
    return true;
}

void set_mode(std::uint32_t mode) { SetConsoleMode(input, mode); }

}  // namespace comlink::keyboard
