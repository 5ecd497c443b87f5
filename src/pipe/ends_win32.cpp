#include <windows.h>

#include "ends.h"

namespace comlink::ends {
namespace {
HANDLE h_of(handle h) { return static_cast<HANDLE>(h); }
}  // namespace

bool create(handle& read_end, handle& write_end, mine ours) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    // Our own write end does not wait on a full pipe, so that Abort can end a
    // send. Where the platform refuses, writes wait inside WriteFile.
    if (ours == mine::write_end) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(w, &mode, nullptr, nullptr);
    }
    read_end = r;
    write_end = w;
    return true;
}

long available(handle h) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h_of(h), nullptr, 0, nullptr, &avail, nullptr)) return -1;
    return static_cast<long>(avail);
}

std::size_t read(handle h, void* buf, std::size_t n) {
    DWORD got = 0;
    ReadFile(h_of(h), buf, static_cast<DWORD>(n), &got, nullptr);
    return got;
}

// A write to a pipe that does not wait (our own end) may succeed having
// taken nothing when more is offered than the pipe has room for: so no more
// than the pipe's buffer is offered, and after a write that took nothing a
// smaller one is tried, down to a byte, before the caller waits for room.
long write(handle h, const void* buf, std::size_t n, handle) {
    DWORD out = 0, in = 0;
    std::size_t offer = n;
    if (GetNamedPipeInfo(h_of(h), nullptr, &out, &in, nullptr)) {
        DWORD room = out ? out : in;
        if (room != 0 && offer > room) offer = room;
    }
    for (;;) {
        DWORD put = 0;
        if (!WriteFile(h_of(h), buf, static_cast<DWORD>(offer), &put, nullptr)) {
            DWORD e = GetLastError();
            if (put == 0) return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA ? kBroken : kFailed;
        }
        if (put != 0 || offer == 1) return static_cast<long>(put);
        offer /= 2;
    }
}

void wait_writable(handle, unsigned ms) { Sleep(ms); }

void close(handle h) { CloseHandle(h_of(h)); }

}  // namespace comlink::ends
