// Preloaded into the comlink command by the serial tests: a pty has no modem
// lines and stores neither the character size nor parity, so for the one
// device named in LINESHIM_DEVICE this records what the command asks of the
// line (termios flags, modem outputs, break, purges) in LINESHIM_LOG and answers
// TIOCMGET with the outputs set and the inputs read from LINESHIM_MODEM. It
// also plays a driver with a low-latency mode (TIOCGSERIAL, TIOCSSERIAL) and
// error counters read from LINESHIM_ICOUNT (TIOCGICOUNT), and an output
// buffer that holds the count read from the file LINESHIM_OUTQ (TIOCOUTQ),
// which a pty never does.
// With LINESHIM_UART set to a base clock, it plays a UART whose rate is that
// clock over a 14-bit divisor: a custom rate (termios2) is rounded to the
// nearest it can make, and one it cannot make is refused with EINVAL.
// With LINESHIM_TTYS set, the device shows as a UART (a ttyS node, major 4)
// rather than a pty, and every pause the command takes with poll on no
// descriptors is recorded ("pause MS"), so that a test sees the waits that
// only a real line is given.
// Every other call, and every other descriptor, goes to the system as it is.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int outputs = TIOCM_DTR | TIOCM_RTS;

bool watched(int fd) {
    const char* dev = std::getenv("LINESHIM_DEVICE");
    if (!dev) return false;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strcmp(path, dev) == 0;
}

void note(const char* fmt, ...) {
    const char* log = std::getenv("LINESHIM_LOG");
    if (!log) return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, static_cast<size_t>(n));
    (void)w;
    close(fd);
}

int inputs() {
    const char* path = std::getenv("LINESHIM_MODEM");
    int bits = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    if (!path) return bits;
    if (std::FILE* f = std::fopen(path, "re")) {
        if (std::fscanf(f, "%i", &bits) != 1) bits = 0;
        std::fclose(f);
    }
    return bits;
}

// struct termios2 and its requests, which <asm/termbits.h> would give but
// cannot be included beside <termios.h>.
struct termios2_k {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTCSETS2 = _IOW('T', 0x2B, termios2_k);
constexpr tcflag_t kBOTHER = 0010000;

// The UART's rounding of a custom rate; false when it cannot make it.
bool uart_rate(termios2_k& t) {
    const char* base = std::getenv("LINESHIM_UART");
    if (!base || (t.c_cflag & CBAUD) != kBOTHER || t.c_ospeed == 0) return true;
    unsigned long clock = std::strtoul(base, nullptr, 10);
    unsigned long divisor = (clock + t.c_ospeed / 2) / t.c_ospeed;
    if (divisor < 1 || divisor > 0x3FFF) return false;
    t.c_ospeed = t.c_ispeed = static_cast<speed_t>(clock / divisor);
    return true;
}

}  // namespace

// Exported whatever the build's default visibility: the loader must see them.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    using real_t = int (*)(int, unsigned long, ...);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "ioctl"));
    if (!watched(fd)) return real(fd, request, arg);
    int* bits = static_cast<int*>(arg);
    switch (request) {
        case TIOCMGET: *bits = outputs | (inputs() & ~(TIOCM_DTR | TIOCM_RTS)); return 0;
        case TIOCMBIS: outputs |= *bits; break;
        case TIOCMBIC: outputs &= ~*bits; break;
        case TIOCMSET: outputs = *bits & (TIOCM_DTR | TIOCM_RTS); break;
        case TIOCOUTQ: {  // bytes still to go out, from LINESHIM_OUTQ
            const char* path = std::getenv("LINESHIM_OUTQ");
            std::FILE* f = path ? std::fopen(path, "re") : nullptr;
            if (!f) return real(fd, request, arg);
            if (std::fscanf(f, "%d", bits) != 1) *bits = 0;
            std::fclose(f);
            return 0;
        }
        case TIOCSBRK: note("break on"); return 0;
        case TIOCCBRK: note("break off"); return 0;
        case TIOCGSERIAL: std::memset(arg, 0, sizeof(serial_struct)); return 0;
        case TIOCGICOUNT: {  // "frame parity brk overrun" from LINESHIM_ICOUNT
            const char* path = std::getenv("LINESHIM_ICOUNT");
            std::FILE* f = path ? std::fopen(path, "re") : nullptr;
            if (!f) return real(fd, request, arg);
            serial_icounter_struct* c = static_cast<serial_icounter_struct*>(arg);
            std::memset(c, 0, sizeof *c);
            if (std::fscanf(f, "%d %d %d %d", &c->frame, &c->parity, &c->brk, &c->overrun) != 4)
                std::memset(c, 0, sizeof *c);
            std::fclose(f);
            return 0;
        }
        case kTCSETS2: {
            termios2_k t = *static_cast<termios2_k*>(arg);
            if (!uart_rate(t)) {
                note("rate %u refused", static_cast<unsigned>(t.c_ospeed));
                errno = EINVAL;
                return -1;
            }
            return real(fd, request, &t);
        }
        case TIOCSSERIAL:
            note("low latency %d",
                 (static_cast<serial_struct*>(arg)->flags & ASYNC_LOW_LATENCY) != 0);
            return 0;
        default: return real(fd, request, arg);
    }
    note("dtr %d rts %d", (outputs & TIOCM_DTR) != 0, (outputs & TIOCM_RTS) != 0);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int tcsetattr(int fd, int action,
                                                                const struct termios* t) {
    using real_t = int (*)(int, int, const struct termios*);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (watched(fd))
        note("cflag %o iflag %o speed %u", static_cast<unsigned>(t->c_cflag),
             static_cast<unsigned>(t->c_iflag), static_cast<unsigned>(cfgetospeed(t)));
    return real(fd, action, t);
}

extern "C" __attribute__((visibility("default"))) int tcflush(int fd, int queue) {
    using real_t = int (*)(int, int);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "tcflush"));
    if (watched(fd)) {
        if (queue == TCIFLUSH || queue == TCIOFLUSH) note("purge received");
        if (queue == TCOFLUSH || queue == TCIOFLUSH) note("purge to send");
    }
    return real(fd, queue);
}

// The device as a UART's node: the same device numbers but for the major.
template <typename Stat>
int as_uart(int fd, Stat* st, int rc) {
    if (rc == 0 && std::getenv("LINESHIM_TTYS") && watched(fd))
        st->st_rdev = makedev(4, minor(st->st_rdev) % 64 + 64);
    return rc;
}

extern "C" __attribute__((visibility("default"))) int fstat(int fd, struct stat* st) {
    using real_t = int (*)(int, struct stat*);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "fstat"));
    return as_uart(fd, st, real(fd, st));
}

extern "C" __attribute__((visibility("default"))) int fstat64(int fd, struct stat64* st) {
    using real_t = int (*)(int, struct stat64*);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "fstat64"));
    return as_uart(fd, st, real(fd, st));
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t n,
                                                           int timeout) {
    using real_t = int (*)(struct pollfd*, nfds_t, int);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "poll"));
    if (n == 0 && std::getenv("LINESHIM_TTYS")) note("pause %d", timeout);
    return real(fds, n, timeout);
}
