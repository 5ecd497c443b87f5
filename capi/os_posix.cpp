#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace capi {
namespace {

// The pointer is never dereferenced: its value is the descriptor number, so a handle of 7 means
// descriptor 7.
int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

// A null pointer reads as "not aborted". The atomic load makes each call fetch the flag afresh, so
// a waiting loop sees a change made by another thread; relaxed order is enough because no other
// data is read on the strength of it.
unsigned short read_abort(const unsigned short* a) {
    return a ? __atomic_load_n(a, __ATOMIC_RELAXED) : 0;
}

constexpr int kSliceMs = 4;  // a wait re-reads Abort this often

}  // namespace

// The monotonic clock does not jump when the wall clock is set, which deadlines depend on. The
// seconds are widened before the multiplication; 5 s and 250000000 ns give 5250.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long last_os_error() { return errno; }
void clear_os_error() { errno = 0; }

bool broken_pipe(long code) { return code == EPIPE; }

// Takes errno values only. Codes outside the table give the caller's fallback: EMFILE, which the
// socket functions use for a number above 16 bits, comes out as their COMLINK_FAILED.
int reason_of(long code, int fallback) {
    switch (code) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return COMLINK_NOT_FOUND;
        case EBUSY:
        case EAGAIN: return COMLINK_BUSY;  // flock's answer for a port held elsewhere
        case EACCES:
        case EPERM: return COMLINK_ACCESS_DENIED;
        case ENOTTY: return COMLINK_NOT_A_PORT;
        case ECONNREFUSED: return COMLINK_REFUSED;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED: return COMLINK_RESET;
        case ETIMEDOUT: return COMLINK_TIMED_OUT;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN: return COMLINK_UNREACHABLE;
        case EADDRINUSE: return COMLINK_ADDRESS_IN_USE;
        case EADDRNOTAVAIL:
        case EINVAL: return COMLINK_BAD_SETTING;
        case ENAMETOOLONG: return COMLINK_NAME_TOO_LONG;
        case ENOMEM: return COMLINK_NO_MEMORY;
        case EBADF: return COMLINK_NOT_OPEN;
        default: return fallback;
    }
}

void wait_slice(void* handle, bool, int ms) {
    // The result is ignored on purpose: a timeout, a signal and ready input all just end this
    // pass, and the caller looks at the channel itself.
    pollfd p{fd_of(handle), POLLIN, 0};
    poll(&p, 1, ms);
}

void wait_any(const source* sources, std::size_t n, int ms, unsigned char* woke) {
    // Channels are few: a pass that allocates nothing. Beyond 64 the rest
    // are asked every pass, which stays short then.
    pollfd fds[64];
    std::size_t k = n < 64 ? n : 64;
    for (std::size_t i = 0; i < k; ++i) {
        int fd = fd_of(sources[i].handle);
        // The console's keys come from the controlling terminal, which is
        // standard input when that is a terminal; otherwise nothing here
        // shows them, and the channel is asked every pass.
        if (sources[i].type == end_type::console) fd = ::isatty(0) ? 0 : -1;
        fds[i] = pollfd{fd, POLLIN, 0};
    }
    if (k < n && ms > 1) ms = 1;
    int r = ::poll(fds, static_cast<nfds_t>(k), ms);
    for (std::size_t i = 0; i < n && woke; ++i) {
        // EINTR, or no room for the descriptor: the channel is asked.
        if (i >= k || fds[i].fd < 0)
            woke[i] = 2;
        else
            woke[i] = r < 0 || fds[i].revents != 0;
    }
}

long input_queue(source s) {
    int n = 0;
    int fd = s.type == end_type::console ? 0 : fd_of(s.handle);
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

bool input_ended(source s) {
    pollfd p{s.type == end_type::console ? 0 : fd_of(s.handle), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !(p.revents & POLLIN);
}

long output_queue(void* port) {
    int n = 0;
    if (ioctl(fd_of(port), TIOCOUTQ, &n) != 0) return -1;
    return n;
}

bool set_break(void* port, bool on) { return ioctl(fd_of(port), on ? TIOCSBRK : TIOCCBRK) == 0; }

long read_now(void* handle, bool socket, void* p, std::size_t n) {
    for (;;) {
        // MSG_DONTWAIT makes the single call non-blocking for a socket. A plain read has no such
        // flag, so there the promise not to wait rests on the mode the descriptor is already in.
        ssize_t r =
            socket ? ::recv(fd_of(handle), p, n, MSG_DONTWAIT) : ::read(fd_of(handle), p, n);
        // A signal that interrupts the call says nothing about the data, so it is tried again;
        // other failures are reported as 0, like an empty channel.
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<long>(r) : 0;
    }
}

bool set_flow(void* port, int flow) {
    termios t{};
    int fd = fd_of(port);
    if (tcgetattr(fd, &t) != 0) return false;
    // Both kinds of flow control are cleared first, so switching from one to the other never
    // leaves the two on together, and a value that is neither leaves flow control off. The other
    // settings go back as they were read.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (flow == COMLINK_FLOW_RTSCTS) t.c_cflag |= CRTSCTS;
    if (flow == COMLINK_FLOW_XONXOFF) t.c_iflag |= IXON | IXOFF;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool set_line(void* port, bool dtr, bool on) {
    int bit = dtr ? TIOCM_DTR : TIOCM_RTS;
    // TIOCMBIS and TIOCMBIC change just the bits passed, so moving DTR leaves RTS as it was and
    // the reverse.
    return ioctl(fd_of(port), on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

bool modem_lines(void* port, unsigned& bits) {
    int m = 0;
    if (ioctl(fd_of(port), TIOCMGET, &m) != 0) return false;
    bits = ((m & TIOCM_CTS) ? COMLINK_CTS : 0) | ((m & TIOCM_DSR) ? COMLINK_DSR : 0) |
           ((m & TIOCM_RI) ? COMLINK_RI : 0) | ((m & TIOCM_CD) ? COMLINK_DCD : 0);
    return true;
}

#ifdef CMSPAR
bool has_stick_parity() { return true; }
bool set_space_parity(void* port) {
    termios t{};
    int fd = fd_of(port);
    if (tcgetattr(fd, &t) != 0) return false;
    // Stick parity: with PARODD the bit is 1 (mark), without it 0 (space).
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARODD)) | PARENB | CMSPAR;
    if (tcsetattr(fd, TCSANOW, &t) == 0) return true;
    // glibc reads the settings back and reports EINVAL when PARENB did not
    // stick, which a driver without parity (a pty) does to every parity,
    // the class's own included. What was asked for stands if it kept the
    // rest.
    int code = errno;
    termios now{};
    if (tcgetattr(fd, &now) == 0 && (now.c_cflag & (CMSPAR | PARODD)) == CMSPAR) return true;
    errno = code;
    return false;
}
#else
bool has_stick_parity() { return false; }
bool set_space_parity(void*) {
    errno = EINVAL;
    return false;
}
#endif

bool hung_up(void* port) {
    pollfd p{fd_of(port), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// Waits for a non-blocking connect; 0 when connected, else the error.
int finish_connect(int fd, long long deadline, const unsigned short* abort) {
    for (;;) {
        // The flag is looked at before each slice, so an abort is noticed within about 4 ms even
        // when no time limit is set. ECANCELED serves as the marker that connect_to recognises.
        if (read_abort(abort)) return ECANCELED;
        int slice = kSliceMs;
        if (deadline) {
            long long left = deadline - now_ms();
            if (left <= 0) return ETIMEDOUT;
            // The last slice is cut to the time left: with 3 ms to go it waits 3, not 4, so the
            // deadline is not overrun by a full slice.
            if (left < slice) slice = static_cast<int>(left);
        }
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, slice);
        if (r < 0 && errno != EINTR) return errno;
        // Zero is a slice that ran out and a negative result here can only be EINTR; both go round
        // again through the abort and deadline checks.
        if (r <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the attempt is over. SO_ERROR tells how it ended, with 0 for
        // a connection.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

// Tries the resolved addresses in order and returns the first that connects. The socket is left
// non-blocking and belongs to the caller; the others are closed here. reason and os_code are
// written only on failure.
unsigned connect_to(const char* host, unsigned short port, int ms, const unsigned short* abort,
                    int& reason, long& os_code) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    // The longest port, 65535, needs six bytes with its terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        // The resolver has its own code numbers; only EAI_SYSTEM means that the real cause is in
        // errno.
        os_code = rc == EAI_SYSTEM ? errno : rc;
        reason = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_AGAIN
                     ? COMLINK_NAME_NOT_FOUND
                     : COMLINK_FAILED;
        return 0;
    }
    // One deadline serves the whole list, so several slow addresses share the limit instead of
    // each getting it anew. Zero stands for no limit.
    long long deadline = ms ? now_ms() + ms : 0;
    int err = EHOSTUNREACH;
    unsigned out = 0;
    for (addrinfo* a = list; a && !out; a = a->ai_next) {
        int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) err = finish_connect(fd, deadline, abort);
        if (err == 0 && fd > 0xFFFF) err = EMFILE;  // the class takes 16-bit numbers
        if (err == 0) {
            out = static_cast<unsigned>(fd);
            break;
        }
        ::close(fd);
        // An abort or a spent deadline holds for the remaining addresses as well, while a refusal,
        // say, moves on to the next one.
        if (err == ECANCELED || err == ETIMEDOUT) break;
    }
    freeaddrinfo(list);
    if (out) return out;
    // An abort is the caller's own doing and not a platform failure, so it is reported with code
    // 0.
    os_code = err == ECANCELED ? 0 : err;
    reason = err == ECANCELED ? COMLINK_ABORTED : reason_of(err, COMLINK_FAILED);
    return 0;
}

unsigned listen_on(const char* address, unsigned short port, int& reason, long& os_code) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (!address || !*address) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *in;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        // The text is tried as IPv4 and then as IPv6. Host names are not looked up: "localhost"
        // ends as COMLINK_BAD_SETTING.
        if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            len = sizeof *in;
        } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            family = AF_INET6;
            len = sizeof *in6;
        } else {
            reason = COMLINK_BAD_SETTING;
            os_code = 0;
            return 0;
        }
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || fd > 0xFFFF) {
        os_code = fd < 0 ? errno : EMFILE;
        if (fd >= 0) ::close(fd);
        reason = reason_of(os_code, COMLINK_FAILED);
        return 0;
    }
    int on = 1;
    // Lets a port be bound again while connections of an earlier listener still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // "::" takes both families; any other v6 address its own.
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
        // errno is saved before the close, which could overwrite it.
        os_code = errno;
        reason = reason_of(os_code, COMLINK_FAILED);
        ::close(fd);
        return 0;
    }
    return static_cast<unsigned>(fd);
}

// Mainly of use after listening on port 0, when the system has picked the number. It is turned
// from network to host byte order.
unsigned short bound_port(unsigned socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool address_text(unsigned socket, bool peer, char* buf, std::size_t size) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = static_cast<int>(socket);
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return false;
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    bool v6 = false;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        v6 = true;
    } else {
        return false;
    }
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    int n = std::snprintf(buf, size, v6 ? "[%s]:%u" : "%s:%u", host, port);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

void close_socket(unsigned socket) { ::close(static_cast<int>(socket)); }

bool resolve_port_name(const char* name, char* out, std::size_t size) {
    char* real = realpath(name, nullptr);
    if (!real) return false;
    std::size_t n = std::strlen(real);
    bool fits = n < size;
    // The extra byte is the terminator, which the strict comparison above has left room for.
    if (fits) std::memcpy(out, real, n + 1);
    std::free(real);
    // Set after the free, so that this is the code the caller finds; reason_of makes it
    // COMLINK_NAME_TOO_LONG.
    if (!fits) errno = ENAMETOOLONG;
    return fits;
}

}  // namespace capi
