#include "line/serial_line.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cstdint>

#include "../../src/serial/baud_linux.h"
#include "../../src/serial/rates_posix.h"
#include "os/channel_access.h"

namespace tool {

rfc2217::line line_of(const termios& t) {
    rfc2217::line l;
    if (std::uint32_t baud = comlink::port::rate_of(cfgetospeed(&t))) l.baud = baud;
    l.data_bits = static_cast<unsigned char>(comlink::port::size_bits(t.c_cflag));
    l.parity = remote_parity(comlink::port::parity_of_flags(t.c_cflag));
    l.stop = (t.c_cflag & CSTOPB) ? rfc2217::stop::two : rfc2217::stop::one;
    l.out = (t.c_cflag & CRTSCTS) ? rfc2217::flow::rtscts
            : (t.c_iflag & IXON)  ? rfc2217::flow::xonxoff
                                  : rfc2217::flow::none;
    l.in = (t.c_cflag & CRTSCTS) ? rfc2217::flow::rtscts
           : (t.c_iflag & IXOFF) ? rfc2217::flow::xonxoff
                                 : rfc2217::flow::none;
    return l;
}

rfc2217::parity remote_parity(comlink::port::parity p) {
    switch (p) {
        case comlink::port::parity::odd: return rfc2217::parity::odd;
        case comlink::port::parity::even: return rfc2217::parity::even;
        case comlink::port::parity::mark: return rfc2217::parity::mark;
        case comlink::port::parity::space: return rfc2217::parity::space;
        default: return rfc2217::parity::none;
    }
}

comlink::port::parity port_parity(rfc2217::parity p) {
    switch (p) {
        case rfc2217::parity::odd: return comlink::port::parity::odd;
        case rfc2217::parity::even: return comlink::port::parity::even;
        case rfc2217::parity::mark: return comlink::port::parity::mark;
        case rfc2217::parity::space: return comlink::port::parity::space;
        default: return comlink::port::parity::none;
    }
}

rfc2217::line serial_control::read_line() {
    termios t;
    if (tcgetattr(reach::port_fd(s_), &t) != 0) return rfc2217::line{};
    rfc2217::line l = line_of(t);
    // termios names only the standard rates; the driver tells any rate.
    std::uint32_t baud = 0;
    if (comlink::port::get_baud(reach::port_fd(s_), baud) && baud != 0) l.baud = baud;
    return l;
}

rfc2217::line serial_control::apply(const rfc2217::line& want) {
    int fd = reach::port_fd(s_);
    rfc2217::line before = read_line();
    // Rates beyond the termios table go through the class, which knows the
    // driver's way to any rate; it raises DTR and RTS as it does so.
    speed_t code = 0;
    bool standard = comlink::port::standard_rate(want.baud, code);
    if (!standard) {
        s_.SetParameters(want.baud, 8, 'N', 1);
        if (!dtr_) s_.SetDTR(0);
        if (!rts_) s_.SetRTS(0);
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) return before;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | comlink::port::kParityBits | CSTOPB | CRTSCTS);
    t.c_cflag |= comlink::port::size_flag(want.data_bits);
    t.c_cflag |= comlink::port::parity_flags(port_parity(want.parity), 0);
    // Linux gives one and a half stop bits for CSTOPB with five data bits.
    if (want.stop != rfc2217::stop::one) t.c_cflag |= CSTOPB;
    // One termios flag serves both directions of hardware flow control.
    if (want.out == rfc2217::flow::rtscts || want.in == rfc2217::flow::rtscts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (want.out == rfc2217::flow::xonxoff) t.c_iflag |= IXON;
    if (want.in == rfc2217::flow::xonxoff) t.c_iflag |= IXOFF;
    if (standard) cfsetspeed(&t, code);
    // A driver keeps what it can of the line and says so in what it gives
    // back; the C library reports a size or parity not kept as EINVAL even
    // though the rest was. So the read-back judges, not the result.
    tcsetattr(fd, TCSANOW, &t);
    termios got;
    if (tcgetattr(fd, &got) != 0) return before;
    rfc2217::line now = want;
    const rfc2217::line read = line_of(got);  // what the port kept
    const tcflag_t frame = CSIZE | PARENB | PARODD | CMSPAR;
    // A pty has no wire to frame bytes on: it keeps CS8 and no parity
    // whatever it is asked, and any size or parity holds for it.
    if ((got.c_cflag & frame) != (t.c_cflag & frame) && !is_pty(fd)) {
        now.data_bits = read.data_bits;
        now.parity = read.parity;
    }
    if ((got.c_cflag & CSTOPB) != (t.c_cflag & CSTOPB)) now.stop = read.stop;
    // The rate the driver runs with: it may round a custom rate, or refuse it
    // and keep the one before.
    std::uint32_t baud = 0;
    if (comlink::port::get_baud(fd, baud) && baud != 0)
        now.baud = baud;
    else if (standard && cfgetospeed(&got) != code)
        now.baud = before.baud;
    if ((got.c_cflag & CRTSCTS) != (t.c_cflag & CRTSCTS) ||
        (got.c_iflag & (IXON | IXOFF)) != (t.c_iflag & (IXON | IXOFF))) {
        now.out = read.out;
        now.in = read.in;
    }
    rate_ = now.baud;
    return now;
}

void serial_control::set_dtr(bool on) {
    dtr_ = on;
    s_.SetDTR(on ? 1 : 0);
}

void serial_control::set_rts(bool on) {
    rts_ = on;
    s_.SetRTS(on ? 1 : 0);
}

void serial_control::set_break(bool on) { ioctl(reach::port_fd(s_), on ? TIOCSBRK : TIOCCBRK); }

void serial_control::purge(bool rx, bool tx) {
    if (rx) s_.ClearInbound();
    if (tx) s_.ClearOutbound();
}

bool serial_control::modem(unsigned char& bits) {
    int status = 0;
    if (ioctl(reach::port_fd(s_), TIOCMGET, &status) != 0) return false;
    bits = 0;
    if (status & TIOCM_CAR) bits |= rfc2217::MS_CD;
    if (status & TIOCM_RNG) bits |= rfc2217::MS_RI;
    if (status & TIOCM_DSR) bits |= rfc2217::MS_DSR;
    if (status & TIOCM_CTS) bits |= rfc2217::MS_CTS;
    return true;
}

unsigned char serial_control::line_events() {
    serial_icounter_struct c{};
    if (ioctl(reach::port_fd(s_), TIOCGICOUNT, &c) != 0) return 0;
    unsigned char bits = 0;
    if (counted_) {
        if (c.frame != frame_) bits |= rfc2217::LS_FRAMING;
        if (c.parity != parity_) bits |= rfc2217::LS_PARITY;
        if (c.brk != brk_) bits |= rfc2217::LS_BREAK;
        if (c.overrun != overrun_ || c.buf_overrun != buf_overrun_) bits |= rfc2217::LS_OVERRUN;
    }
    counted_ = true;
    frame_ = c.frame;
    parity_ = c.parity;
    brk_ = c.brk;
    overrun_ = c.overrun;
    buf_overrun_ = c.buf_overrun;
    return bits;
}

bool is_pty(int fd) {
    struct stat st {};
    // Unix98 pty slaves: majors 136-143.
    return fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool set_low_latency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return false;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

}  // namespace tool
