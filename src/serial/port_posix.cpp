#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../channel/posix.h"
#include "port.h"
#include "rates_posix.h"

#if defined(__linux__)
#include "baud_linux.h"
#endif

namespace comlink::port {
namespace {

int fd_of(handle h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
handle handle_of(int fd) { return reinterpret_cast<handle>(static_cast<std::intptr_t>(fd)); }

// "COMn" and "\\.\COMn" (any case) name the n-th serial port, as on Windows.
bool map_com_name(const char* name, char* out, std::size_t size) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    if (std::strlen(name) < 4 || strncasecmp(name, "COM", 3) != 0) return false;
    unsigned long n = 0;
    for (const char* p = name + 3; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) return false;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (n == 0) return false;
    std::snprintf(out, size, "/dev/ttyS%lu", n - 1);
    return true;
}

void modem_lines(int fd, int bits, bool on) { ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); }

}  // namespace

handle open(const char* name) {
    char mapped[32];
    const char* path = map_com_name(name, mapped, sizeof mapped) ? mapped : name;
    // Non-blocking so that opening never waits for the carrier; reads and
    // writes stay non-blocking, and the channel waits with poll.
    int fd;
    do fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoPort;
    fd = posix::lift_fd(fd);
    if (fd < 0) return kNoPort;
    if (!isatty(fd)) {
        ::close(fd);
        return kNoPort;
    }
    // Exclusive use: flock holds even against root, TIOCEXCL against other
    // openers that do not take the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return kNoPort;
    }
    ioctl(fd, TIOCEXCL);
    return handle_of(fd);
}

void close(handle h) {
    int fd = fd_of(h);
    ioctl(fd, TIOCNXCL);
    ::close(fd);
}

void set_reads_immediate(handle h) {
    termios t;
    if (tcgetattr(fd_of(h), &t) != 0) return;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd_of(h), TCSANOW, &t);
}

void set_line(handle h, const line& l) {
    int fd = fd_of(h);
    termios t;
    if (tcgetattr(fd, &t) != 0) return;  // nothing known to build on: change nothing
    // Raw and binary, but character size and parity stay as the port had
    // them unless the settings name new ones.
    tcflag_t kept = t.c_cflag & (CSIZE | kParityBits);
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | kept;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD | CRTSCTS;
    if (l.data_bits >= 5 && l.data_bits <= 8) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= size_flag(l.data_bits);
    }
    tcflag_t par = parity_flags(l.par, kept);
    t.c_cflag = (t.c_cflag & ~kParityBits) | par;
    if (l.stop_bits == stop::one) t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if (l.stop_bits == stop::two) t.c_cflag |= CSTOPB;
    speed_t code;
    bool standard = standard_rate(l.baud, code);
    if (standard) {
        cfsetspeed(&t, code);
#ifdef CIBAUD
        // A custom rate set before leaves BOTHER in the input-speed bits, and
        // the driver would keep that rate for input. With them clear, input
        // runs at the output speed.
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
    }
    tcsetattr(fd, TCSANOW, &t);
#if defined(__linux__)
    if (!standard) set_custom_baud(fd, l.baud);
#endif
    modem_lines(fd, TIOCM_DTR | TIOCM_RTS, true);
}

std::size_t read(handle h, void* buf, std::size_t max) {
    for (;;) {
        ssize_t n = ::read(fd_of(h), buf, max);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

long write(handle h, const void* buf, std::size_t n) {
    ssize_t w = posix::write_eintr(fd_of(h), buf, n);
    if (w >= 0) return static_cast<long>(w);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kBroken;
}

bool wait_readable(handle h, unsigned ms) {
    return posix::wait_fd(fd_of(h), false, static_cast<int>(ms)) != posix::ready::no;
}
void wait_writable(handle h, unsigned ms) { posix::wait_fd(fd_of(h), true, static_cast<int>(ms)); }

void purge_input(handle h) { tcflush(fd_of(h), TCIFLUSH); }
void purge_output(handle h) { tcflush(fd_of(h), TCOFLUSH); }
void set_dtr(handle h, bool on) { modem_lines(fd_of(h), TIOCM_DTR, on); }
void set_rts(handle h, bool on) { modem_lines(fd_of(h), TIOCM_RTS, on); }

bool carrier(handle h) {
    int fd = fd_of(h);
    int status = 0;
    if (ioctl(fd, TIOCMGET, &status) == 0) return (status & TIOCM_CAR) != 0;
    // No modem lines (a pty): the carrier is the other side being attached.
    return posix::wait_fd(fd, false, 0) != posix::ready::hangup;
}

}  // namespace comlink::port
