// A serial line's settings in termios terms: the one place that writes them,
// for TSerial and for the comlink command, and that reads them back.
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdint>

#include "../internal/comlink_internal.h"
#include "port.h"
#include "rates_posix.h"

#if defined(__linux__)
#include "baud_linux.h"
#endif

namespace comlink::port {
namespace {

int fd_of(handle h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

constexpr tcflag_t kSoftFlow = IXON | IXOFF;

// One termios flag serves both directions of hardware flow control.
flow out_flow(const termios& t) {
    return (t.c_cflag & CRTSCTS) ? flow::rtscts : (t.c_iflag & IXON) ? flow::xonxoff : flow::none;
}
flow in_flow(const termios& t) {
    return (t.c_cflag & CRTSCTS) ? flow::rtscts : (t.c_iflag & IXOFF) ? flow::xonxoff : flow::none;
}

// The rate fd runs with: the driver's own word where it gives one (any rate,
// a custom one too), else the termios table's; 0 when neither tells.
std::uint32_t rate_now(int fd, const termios& t) {
#if defined(__linux__)
    std::uint32_t baud = 0;
    if (get_baud(fd, baud) && baud != 0) return baud;
#else
    (void)fd;
#endif
    return rate_of(cfgetospeed(&t));
}

line line_of(int fd, const termios& t) {
    line l{};
    l.baud = rate_now(fd, t);
    l.data_bits = static_cast<std::uint8_t>(size_bits(t.c_cflag));
    l.par = parity_of_flags(t.c_cflag);
    l.stop_bits = (t.c_cflag & CSTOPB) ? stop::two : stop::one;
    l.out = out_flow(t);
    l.in = in_flow(t);
    return l;
}

void modem_lines(int fd, int bits, bool on) { ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); }

}  // namespace

bool get_line(handle h, line& now) {
    termios t;
    if (tcgetattr(fd_of(h), &t) != 0) return false;
    now = line_of(fd_of(h), t);
    return true;
}

bool set_line(handle h, const line& want, bool raise_lines, line* now) {
    int fd = fd_of(h);
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;  // nothing known to build on: change nothing
    const line before = line_of(fd, t);
    // Raw and binary, but character size, parity and the flow control stay
    // as the port had them unless the settings name new ones.
    const tcflag_t kept = t.c_cflag & (CSIZE | kParityBits);
    const tcflag_t soft = t.c_iflag & kSoftFlow;
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | kept;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_iflag &= ~static_cast<tcflag_t>(kSoftFlow | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    const bool flow_named = want.out != flow::keep || want.in != flow::keep;
    const flow out = want.out != flow::keep ? want.out : before.out;
    const flow in = want.in != flow::keep ? want.in : before.in;
    if (flow_named) {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        if (out == flow::rtscts || in == flow::rtscts) t.c_cflag |= CRTSCTS;
        if (out == flow::xonxoff) t.c_iflag |= IXON;
        if (in == flow::xonxoff) t.c_iflag |= IXOFF;
        if (out == flow::xonxoff || in == flow::xonxoff) {
            t.c_cc[VSTART] = 0x11;
            t.c_cc[VSTOP] = 0x13;
        }
    } else {
        t.c_iflag |= soft;
    }
    if (want.data_bits >= 5 && want.data_bits <= 8) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= size_flag(want.data_bits);
    }
    t.c_cflag = (t.c_cflag & ~kParityBits) | parity_flags(want.par, kept);
    // Linux gives one and a half stop bits for CSTOPB with five data bits.
    if (want.stop_bits == stop::one) t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if (want.stop_bits == stop::two || want.stop_bits == stop::one_and_half) t.c_cflag |= CSTOPB;
    speed_t code = 0;
    const bool standard = want.baud != 0 && standard_rate(want.baud, code);
    if (standard) {
        cfsetspeed(&t, code);
#ifdef CIBAUD
        // A custom rate set before leaves BOTHER in the input-speed bits, and
        // the driver would keep that rate for input. With them clear, input
        // runs at the output speed.
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
    }
    // A driver keeps what it can of the line and says so in what it gives
    // back; the C library reports a size or parity not kept as EINVAL even
    // though the rest was. So the read-back judges, not the result.
    tcsetattr(fd, TCSANOW, &t);
#if defined(__linux__)
    if (want.baud != 0 && !standard) set_custom_baud(fd, want.baud);
#endif
    if (raise_lines) modem_lines(fd, TIOCM_DTR | TIOCM_RTS, true);
    if (!now) return true;

    termios got;
    if (tcgetattr(fd, &got) != 0) {
        *now = before;
        return true;
    }
    *now = line_of(fd, got);
    // A setting kept as asked is said as asked where termios stores it in a
    // form that reads back otherwise: 1.5 stop bits as CSTOPB, hardware flow
    // control of one direction as the one flag of both.
    if (want.stop_bits != stop::keep && (got.c_cflag & CSTOPB) == (t.c_cflag & CSTOPB))
        now->stop_bits = want.stop_bits;
    if (flow_named && (got.c_cflag & CRTSCTS) == (t.c_cflag & CRTSCTS) &&
        (got.c_iflag & kSoftFlow) == (t.c_iflag & kSoftFlow)) {
        now->out = out;
        now->in = in;
    }
    // The rate the driver runs with: it may round a custom rate, or refuse it
    // and keep the one before. Where it cannot say, a standard rate that
    // termios shows is the one asked.
    if (rate_now(fd, got) == 0)
        now->baud = standard && cfgetospeed(&got) == code ? want.baud : before.baud;
    return true;
}

}  // namespace comlink::port

namespace comlink::serial_line {

bool standard_rate(std::uint32_t baud) {
    speed_t code;
    return port::standard_rate(baud, code);
}

std::uint32_t next_rate(std::uint32_t baud, bool up) {
    std::uint32_t next = 0;
    for (const port::rate& r : port::kRates) {
        if (up && r.baud > baud) return r.baud;
        if (!up && r.baud < baud) next = r.baud;
    }
    return next;
}

}  // namespace comlink::serial_line
