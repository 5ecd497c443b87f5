#include <windows.h>

#include "port.h"

namespace comlink::port {
namespace {

HANDLE h_of(handle h) { return static_cast<HANDLE>(h); }

// Bytes waiting in the driver's receive buffer; -1 when it cannot be asked.
long waiting(handle h) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h_of(h), &errors, &stat)) return -1;
    return static_cast<long>(stat.cbInQue);
}

}  // namespace

handle open(const char* name) {
    // Share mode 0: the port is held exclusively.
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoPort;
    // A file or NUL opens too: only a character device that answers as a
    // communications port is one.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        CloseHandle(h);
        return kNoPort;
    }
    return h;
}

void close(handle h) { CloseHandle(h_of(h)); }

void set_reads_immediate(handle h) {
    COMMTIMEOUTS t{};  // write time-outs of 0 (none) if the port cannot tell its own
    GetCommTimeouts(h_of(h), &t);
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    SetCommTimeouts(h_of(h), &t);
}

std::size_t read(handle h, void* buf, std::size_t max) {
    DWORD got = 0;
    ReadFile(h_of(h), buf, static_cast<DWORD>(max), &got, nullptr);
    return got;
}

// The write waits inside the platform for room, as long as the port's write
// time-outs allow (normally without limit); one that timed out took fewer.
long write(handle h, const void* buf, std::size_t n) {
    DWORD put = 0;
    if (!WriteFile(h_of(h), buf, static_cast<DWORD>(n), &put, nullptr) && put == 0) {
        DWORD e = GetLastError();
        if (e != ERROR_TIMEOUT && e != ERROR_SEM_TIMEOUT) return kBroken;
    }
    return static_cast<long>(put);
}

// A synchronous port offers no wait with a time limit. Look at the driver's
// receive count, and pause for the pass when nothing is there: under wine
// each look is a round trip to the server, and looking every millisecond
// costs about 5% of a core where one look a pass costs under 1%.
// A port that cannot be asked (its adapter pulled out) pauses too, and then
// lets the read tell: its reads fail at once, so a pass must not end early.
bool wait_readable(handle h, unsigned ms) {
    if (waiting(h) > 0) return true;
    Sleep(ms);
    return waiting(h) != 0;
}

void wait_writable(handle, unsigned ms) { Sleep(ms); }

void purge_input(handle h) { PurgeComm(h_of(h), PURGE_RXCLEAR); }
void purge_output(handle h) { PurgeComm(h_of(h), PURGE_TXCLEAR); }
void set_dtr(handle h, bool on) { EscapeCommFunction(h_of(h), on ? SETDTR : CLRDTR); }
void set_rts(handle h, bool on) { EscapeCommFunction(h_of(h), on ? SETRTS : CLRRTS); }

bool carrier(handle h) {
    DWORD status = 0;
    GetCommModemStatus(h_of(h), &status);
    return (status & MS_RLSD_ON) != 0;
}

}  // namespace comlink::port
