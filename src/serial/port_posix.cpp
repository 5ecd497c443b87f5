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
