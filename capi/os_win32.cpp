#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os.h"

namespace capi {
namespace {

HANDLE handle_of(void* h) { return static_cast<HANDLE>(h); }

// A null pointer reads as "not aborted". The flag is loaded atomically each time, so a change made
// by another thread is seen by the loop that polls it.
unsigned short read_abort(const unsigned short* a) {
    return a ? __atomic_load_n(a, __ATOMIC_RELAXED) : 0;
}

constexpr int kSliceMs = 4;  // a wait re-reads Abort this often

// Winsock once per process, before the first call of ours (the classes
// start it for themselves when they first need it).
bool winsock() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, and the later ones wait for it. Its result is kept, so a failed start is not tried
    // again.
    static bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

}  // namespace

// The 64-bit count does not wrap after 49.7 days as the 32-bit one does, so deadlines can be
// compared directly. It advances in steps of some 10 to 16 ms, coarser than a slice.
long long now_ms() { return static_cast<long long>(GetTickCount64()); }

// A socket call's code is WSAGetLastError, which Winsock keeps apart from
// GetLastError only in name: on every Windows it is the same slot.
long last_os_error() { return static_cast<long>(GetLastError()); }
// Matters for calls that fail without setting a code: after this, a leftover from an earlier call
// cannot be taken for theirs.
void clear_os_error() { SetLastError(0); }

// Windows has two codes for a pipe whose other end is gone: ERROR_NO_DATA is given while the pipe
// is being closed, ERROR_BROKEN_PIPE once it has ended.
bool broken_pipe(long code) { return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA; }

// Win32 and Winsock codes share one table because their number ranges do not overlap. The
// resolver's codes are in it too, since getaddrinfo returns WSA values on Windows. Codes not
// listed, such as WSAEMFILE, give the caller's fallback.
int reason_of(long code, int fallback) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST: return COMLINK_NOT_FOUND;
        case ERROR_SHARING_VIOLATION: return COMLINK_BUSY;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES: return COMLINK_ACCESS_DENIED;
        case ERROR_INVALID_PARAMETER:
        case WSAEADDRNOTAVAIL:
        case WSAEINVAL: return COMLINK_BAD_SETTING;
        case ERROR_INVALID_HANDLE:
        case WSAENOTSOCK: return COMLINK_NOT_OPEN;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return COMLINK_NO_MEMORY;
        case ERROR_FILENAME_EXCED_RANGE: return COMLINK_NAME_TOO_LONG;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case WSAECONNRESET:
        case WSAECONNABORTED: return COMLINK_RESET;
        case WSAECONNREFUSED: return COMLINK_REFUSED;
        case WSAETIMEDOUT:
        case ERROR_TIMEOUT: return COMLINK_TIMED_OUT;
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETDOWN: return COMLINK_UNREACHABLE;
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
        case WSATRY_AGAIN: return COMLINK_NAME_NOT_FOUND;
        case WSAEADDRINUSE: return COMLINK_ADDRESS_IN_USE;
        default: return fallback;
    }
}

void wait_slice(void* handle, bool socket, int ms) {
    if (!socket) {
        // A port or a pipe end has no wait for input that leaves the data
        // alone: the channel is asked again after a millisecond.
        Sleep(ms < 1 ? 0 : 1);
        return;
    }
    // For a socket, select reports input without consuming it. The result is ignored: whether it
    // was data or the time limit, the caller asks the channel next. Winsock disregards the first
    // argument of select.
    fd_set r;
    FD_ZERO(&r);
    FD_SET(static_cast<SOCKET>(reinterpret_cast<std::uintptr_t>(handle)), &r);
    timeval tv{0, ms * 1000};
    select(0, &r, nullptr, nullptr, &tv);
}

void wait_any(const source* sources, std::size_t n, int ms, unsigned char* woke) {
    // Ports, pipe ends and the console have no wait for input that leaves
    // the data alone and mixes with select: with any of them among the
    // sources, a pass is a millisecond, and those channels are asked every
    // pass.
    fd_set r;
    FD_ZERO(&r);
    bool others = false;
    for (std::size_t i = 0; i < n; ++i) {
        bool watched = sources[i].type == end_type::socket && r.fd_count < FD_SETSIZE;
        if (watched)
            FD_SET(static_cast<SOCKET>(reinterpret_cast<std::uintptr_t>(sources[i].handle)), &r);
        others = others || !watched;
        if (woke) woke[i] = watched ? 0 : 2;
    }
    if (others && ms > 1) ms = 1;
    if (r.fd_count == 0) {
        Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
        return;
    }
    timeval tv{0, ms * 1000};
    int got = select(0, &r, nullptr, nullptr, &tv);
    for (std::size_t i = 0; i < n && woke; ++i) {
        if (sources[i].type != end_type::socket || woke[i]) continue;
        SOCKET s = static_cast<SOCKET>(reinterpret_cast<std::uintptr_t>(sources[i].handle));
        woke[i] = got == SOCKET_ERROR || FD_ISSET(s, &r);
    }
}

long input_queue(source s) {
    switch (s.type) {
        case end_type::socket: {
            u_long n = 0;
            SOCKET sock = static_cast<SOCKET>(reinterpret_cast<std::uintptr_t>(s.handle));
            if (ioctlsocket(sock, FIONREAD, &n) != 0) {
                SetLastError(static_cast<DWORD>(WSAGetLastError()));
                return -1;
            }
            return static_cast<long>(n);
        }
        case end_type::pipe: {
            DWORD n = 0;
            if (!PeekNamedPipe(handle_of(s.handle), nullptr, 0, nullptr, &n, nullptr)) return -1;
            return static_cast<long>(n);
        }
        case end_type::port: {
            DWORD errors = 0;
            COMSTAT st;
            std::memset(&st, 0, sizeof st);
            if (!ClearCommError(handle_of(s.handle), &errors, &st)) return -1;
            return static_cast<long>(st.cbInQue);
        }
        case end_type::console: break;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

// A pipe whose writer closed fails the peek with ERROR_BROKEN_PIPE, which
// input_queue reports; nothing else here tells an end.
bool input_ended(source) { return false; }

long output_queue(void* port) {
    DWORD errors = 0;
    COMSTAT st;
    std::memset(&st, 0, sizeof st);
    if (!ClearCommError(handle_of(port), &errors, &st)) return -1;
    return static_cast<long>(st.cbOutQue);
}

bool set_break(void* port, bool on) {
    return (on ? SetCommBreak(handle_of(port)) : ClearCommBreak(handle_of(port))) != 0;
}

// Ports, pipes and sockets alike get -1 here, and the buffer is left alone.
long read_now(void*, bool, void*, std::size_t) { return -1; }

bool set_flow(void* port, int flow) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    // GetCommState needs the length filled in before the call. Reading the current state first is
    // what preserves the speed, the framing and the other fields when the block is written back.
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_of(port), &dcb)) return false;
    bool hw = flow == COMLINK_FLOW_RTSCTS, sw = flow == COMLINK_FLOW_XONXOFF;
    dcb.fOutxCtsFlow = hw;
    // In handshake mode the driver moves RTS by itself as its buffer fills. In the other modes the
    // line is simply raised, so turning hardware flow control off also leaves RTS on.
    dcb.fRtsControl = hw ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    // Both directions of XON/XOFF follow the one setting, and are cleared when another mode is
    // chosen.
    dcb.fOutX = sw;
    dcb.fInX = sw;
    return SetCommState(handle_of(port), &dcb) != 0;
}

bool has_stick_parity() { return true; }
bool set_space_parity(void* port) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_of(port), &dcb)) return false;
    dcb.Parity = SPACEPARITY;
    return SetCommState(handle_of(port), &dcb) != 0;
}

// A port whose device went (or, under wine, a pty whose owner exited)
// fails every communications call; a live one always answers this one.
bool hung_up(void* port) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    DWORD saved = GetLastError();
    bool gone = !GetCommState(handle_of(port), &dcb);
    SetLastError(saved);
    return gone;
}

bool set_line(void* port, bool dtr, bool on) {
    // Each line and state has its own function code: dtr true with on false gives CLRDTR, dtr
    // false with on true gives SETRTS.
    DWORD f = dtr ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    return EscapeCommFunction(handle_of(port), f) != 0;
}

// Windows calls carrier detect RLSD; it comes out as COMLINK_DCD. On failure bits is left
// untouched.
bool modem_lines(void* port, unsigned& bits) {
    DWORD m = 0;
    if (!GetCommModemStatus(handle_of(port), &m)) return false;
    bits = ((m & MS_CTS_ON) ? COMLINK_CTS : 0) | ((m & MS_DSR_ON) ? COMLINK_DSR : 0) |
           ((m & MS_RING_ON) ? COMLINK_RI : 0) | ((m & MS_RLSD_ON) ? COMLINK_DCD : 0);
    return true;
}

namespace {

// Waits for a non-blocking connect; 0 when connected, else the error.
long finish_connect(SOCKET s, long long deadline, const unsigned short* abort) {
    for (;;) {
        // Checked before each slice, so an abort is noticed even without a time limit.
        // ERROR_CANCELLED is a marker that connect_to tells apart from Winsock's codes.
        if (read_abort(abort)) return ERROR_CANCELLED;
        int slice = kSliceMs;
        if (deadline) {
            long long left = deadline - now_ms();
            if (left <= 0) return WSAETIMEDOUT;
            // The final slice shrinks to what is left, so 3 ms to go gives a wait of 3000
            // microseconds and not 4000.
            if (left < slice) slice = static_cast<int>(left);
        }
        fd_set w, e;
        // select overwrites both sets with what it found, so they have to be built again on each
        // round.
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(s, &w);
        // Winsock reports a failed connect in the exception set, not as writable. Without this
        // set, a refused connection would look like one still pending until the deadline.
        FD_SET(s, &e);
        timeval tv{0, slice * 1000};
        int r = select(0, nullptr, &w, &e, &tv);
        if (r == SOCKET_ERROR) return WSAGetLastError();
        if (r == 0) continue;
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return WSAGetLastError();
        // A socket in the exception set did not connect, even if SO_ERROR says 0. A refusal is
        // returned then, because 0 would be taken for success.
        return FD_ISSET(s, &e) && err == 0 ? WSAECONNREFUSED : err;
    }
}

}  // namespace

// Walks the resolved addresses and returns the first that connects, still non-blocking and owned
// by the caller. Sockets that fail are closed before the next attempt, and reason and os_code are
// written only on failure.
unsigned connect_to(const char* host, unsigned short port, int ms, const unsigned short* abort,
                    int& reason, long& os_code) {
    if (!winsock()) {
        os_code = WSAGetLastError();
        reason = COMLINK_FAILED;
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        os_code = rc;
        // A resolver code missing from the table still counts as a name that was not found.
        reason = reason_of(rc, COMLINK_NAME_NOT_FOUND);
        return 0;
    }
    // The deadline is shared by the whole list: with 1000 ms, an address that uses up 600 leaves
    // 400 for the rest. Zero means no limit.
    long long deadline = ms ? now_ms() + ms : 0;
    long err = WSAEHOSTUNREACH;
    unsigned out = 0;
    for (addrinfo* a = list; a && !out; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, SOCK_STREAM, 0);
        if (s == INVALID_SOCKET) {
            err = WSAGetLastError();
            continue;
        }
        // The socket must be non-blocking before connect, or the call would sit in Winsock where
        // neither the deadline nor the abort flag is looked at.
        u_long nb = 1;
        ioctlsocket(s, FIONBIO, &nb);
        err = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ? 0 : WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that has started; the wait
        // then decides the outcome.
        if (err == WSAEWOULDBLOCK) err = finish_connect(s, deadline, abort);
        // The class holds a socket in 16 bits where Initialize takes it.
        if (err == 0 && s > 0xFFFF) err = WSAEMFILE;
        if (err == 0) {
            out = static_cast<unsigned>(s);
            break;
        }
        closesocket(s);
        // An abort or a passed deadline ends the walk; other errors let the next address have its
        // turn, and the last one is what gets reported.
        if (err == ERROR_CANCELLED || err == WSAETIMEDOUT) break;
    }
    freeaddrinfo(list);
    if (out) return out;
    // An abort is no platform failure, so its marker is replaced by code 0.
    os_code = err == ERROR_CANCELLED ? 0 : err;
    reason = err == ERROR_CANCELLED ? COMLINK_ABORTED : reason_of(err, COMLINK_FAILED);
    return 0;
}

unsigned listen_on(const char* address, unsigned short port, int& reason, long& os_code) {
    if (!winsock()) {
        os_code = WSAGetLastError();
        reason = COMLINK_FAILED;
        return 0;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST accepts address text only, so no name lookup can block here. AI_PASSIVE turns
    // a null host into the wildcard address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    bool any = !address || !*address;
    // Without this the wildcard could resolve to IPv6 first; an empty address is to mean the IPv4
    // interfaces.
    if (any) hints.ai_family = AF_INET;
    if (getaddrinfo(any ? nullptr : address, service, &hints, &list) != 0 || !list) {
        os_code = 0;
        reason = COMLINK_BAD_SETTING;
        return 0;
    }
    // Only the first result is used; numeric text names a single address.
    SOCKET s = socket(list->ai_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET || s > 0xFFFF) {
        // A socket number above 0xFFFF is treated as running out of sockets: it is closed, and
        // WSAEMFILE is reported with COMLINK_FAILED.
        os_code = s == INVALID_SOCKET ? WSAGetLastError() : WSAEMFILE;
        if (s != INVALID_SOCKET) closesocket(s);
        freeaddrinfo(list);
        reason = reason_of(os_code, COMLINK_FAILED);
        return 0;
    }
    if (list->ai_family == AF_INET6) {
        DWORD off = 0;  // "::" takes both families
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&off), sizeof off);
    }
    bool ok = bind(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0 && listen(s, 1) == 0;
    freeaddrinfo(list);
    if (!ok) {
        os_code = WSAGetLastError();
        reason = reason_of(os_code, COMLINK_FAILED);
        closesocket(s);
        return 0;
    }
    // Makes a later accept return at once when no connection is waiting.
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    return static_cast<unsigned>(s);
}

unsigned short bound_port(unsigned socket) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool address_text(unsigned socket, bool peer, char* buf, std::size_t size) {
    sockaddr_storage ss;
    int len = sizeof ss;
    int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return false;
    char host[64], serv[16];
    // The numeric flags keep this a pure conversion to text, with no name or service lookup over
    // the network.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    int n = std::snprintf(buf, size, ss.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, serv);
    // A length equal to size means that the terminator displaced the last character, so it counts
    // as too small.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

void close_socket(unsigned socket) { closesocket(socket); }

// Windows names have no links to follow: a name that does not fit is too long.
bool resolve_port_name(const char*, char*, std::size_t) {
    // Gives the false result a cause: reason_of turns this code into COMLINK_NAME_TOO_LONG.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

}  // namespace capi
