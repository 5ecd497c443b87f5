// The keyboard on POSIX: keys come from the controlling terminal, /dev/tty,
// decoded into key events and queued as a console would queue them.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "keyboard.h"
#include "keys.h"

namespace comlink::keyboard {
namespace {

constexpr int kEscWaitMs = 30;  // a lone Esc is told from a sequence by this pause
constexpr std::size_t kQueue = 64;

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct terminal {
    int fd = -1;
    termios original{};  // the settings found, put back at exit
    termios keys{};      // ours: keys as they are typed, nothing echoed
    std::uint32_t mode = kProcessedInput;
    keys::decoder dec;
    long long last_byte = 0;
    event queue[kQueue];
    std::size_t head = 0, count = 0;

    // The terminal is left as it was found when the process exits or the
    // library is unloaded.
    ~terminal() {
        if (fd < 0) return;
        static const char normal_keypad[] = "\x1b>";
        (void)!::write(fd, normal_keypad, sizeof normal_keypad - 1);
        tcsetattr(fd, TCSANOW, &original);
        ::close(fd);
    }

    void apply() {
        if (mode & kProcessedInput)
            keys.c_lflag |= ISIG;
        else
            keys.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        tcsetattr(fd, TCSANOW, &keys);
    }

    bool open() {
        if (fd >= 0) return true;
        int f = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (f < 0) return false;
        if (tcgetattr(f, &original) != 0) {
            ::close(f);
            return false;
        }
        fd = f;
        // Non-canonical, no echo, no translation (Enter gives CR). Only the
        // interrupt key keeps its signal, and only while input is processed.
        keys = original;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
        keys.c_iflag &=
            ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | PARMRK);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        keys.c_cc[VQUIT] = _POSIX_VDISABLE;
        keys.c_cc[VSUSP] = _POSIX_VDISABLE;
        apply();
        // Keypad application mode, so that keypad Enter is told from Enter.
        static const char app_keypad[] = "\x1b=";
        (void)!::write(fd, app_keypad, sizeof app_keypad - 1);
        return true;
    }

    void push(const keys::key* k, std::size_t n) {
        for (std::size_t i = 0; i < n && count < kQueue; ++i) {
            event& e = queue[(head + count++) % kQueue];
            e = event{kKeyEvent, true, 1, 0, k[i].scan, k[i].ch, k[i].enhanced ? kEnhancedKey : 0u};
        }
    }

    void expire_if_due() {
        if (dec.pending() && now_ms() - last_byte >= kEscWaitMs) {
            keys::key k[2];
            push(k, dec.expire(k));
        }
    }

    // Waits at most timeout_ms (-1: no limit) for bytes and decodes them.
    // False when the terminal is gone.
    bool pump(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0) return errno == EINTR;
        if (r > 0) {
            if (!(p.revents & POLLIN)) return false;
            unsigned char buf[kQueue / 2];
            std::size_t room = (kQueue - count) / 2;  // a byte yields at most two keys
            if (room == 0) return true;
            ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
            if (n == 0) return false;
            if (n < 0) return errno == EINTR || errno == EAGAIN;
            expire_if_due();  // what came before the pause is complete
            last_byte = now_ms();
            for (ssize_t i = 0; i < n; ++i) {
                keys::key k[2];
                push(k, dec.feed(buf[i], k));
            }
        }
        expire_if_due();
        return true;
    }
};

terminal& tty() {
    static terminal t;
    return t;
}

}  // namespace

bool open() { return tty().open(); }

int peek(event& e) {
    terminal& t = tty();
    if (t.fd < 0) return -1;
    if (t.count == 0 && !t.pump(0)) return -1;
    if (t.count == 0) return 0;
    e = t.queue[t.head];
    return 1;
}

bool read(event& e) {
    terminal& t = tty();
    if (t.fd < 0) return false;
    while (t.count == 0) {
        int wait = -1;
        if (t.dec.pending()) {
            long long left = t.last_byte + kEscWaitMs - now_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        if (!t.pump(wait)) return false;
    }
    e = t.queue[t.head];
    t.head = (t.head + 1) % kQueue;
    --t.count;
    return true;
}

bool get_mode(std::uint32_t& mode) {
    if (tty().fd < 0) return false;
    mode = tty().mode;
    return true;
}

void set_mode(std::uint32_t mode) {
    terminal& t = tty();
    if (t.fd < 0 || mode == t.mode) return;
    t.mode = mode;
    t.apply();
}

}  // namespace comlink::keyboard
