/*
 * Drives a serial port's line for the command, translating between the library's line settings and
 * those of RFC 2217. Settings pass through a pair of converters around the library's read and
 * change calls, and the caller gets back the line the port reports, with an exception for ptys.
 * Modem signals, break, error counters and low latency go to the driver by ioctl on the
 * descriptor. Besides the port itself, serial_control keeps only the last error counters, which
 * line_events compares against.
 */
#include "line/serial_line.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "comlink_internal.h"
#include "os/channel_access.h"

namespace tool {
namespace {

namespace sl = comlink::serial_line;

rfc2217::parity remote_parity(sl::parity p) {
    switch (p) {
        case sl::parity::odd: return rfc2217::parity::odd;
        case sl::parity::even: return rfc2217::parity::even;
        case sl::parity::mark: return rfc2217::parity::mark;
        case sl::parity::space: return rfc2217::parity::space;
        default: return rfc2217::parity::none;
    }
}

sl::parity port_parity(rfc2217::parity p) {
    switch (p) {
        case rfc2217::parity::odd: return sl::parity::odd;
        case rfc2217::parity::even: return sl::parity::even;
        case rfc2217::parity::mark: return sl::parity::mark;
        case rfc2217::parity::space: return sl::parity::space;
        default: return sl::parity::none;
    }
}

rfc2217::flow remote_flow(sl::flow f) {
    switch (f) {
        case sl::flow::rtscts: return rfc2217::flow::rtscts;
        case sl::flow::xonxoff: return rfc2217::flow::xonxoff;
        default: return rfc2217::flow::none;
    }
}

sl::flow port_flow(rfc2217::flow f) {
    switch (f) {
        case rfc2217::flow::rtscts: return sl::flow::rtscts;
        case rfc2217::flow::xonxoff: return sl::flow::xonxoff;
        default: return sl::flow::none;
    }
}

rfc2217::line remote_line(const sl::settings& l) {
    rfc2217::line r;
    // A rate of 0 is not passed on: r keeps the rate that rfc2217::line starts with.
    if (l.baud) r.baud = l.baud;
    r.data_bits = l.data_bits;
    r.parity = remote_parity(l.par);
    r.stop = l.stop_bits == sl::stop::two            ? rfc2217::stop::two
             : l.stop_bits == sl::stop::one_and_half ? rfc2217::stop::one_and_half
                                                     : rfc2217::stop::one;
    r.out = remote_flow(l.out);
    r.in = remote_flow(l.in);
    return r;
}

sl::settings port_line(const rfc2217::line& r) {
    sl::settings l{};
    l.baud = r.baud;
    l.data_bits = r.data_bits;
    l.par = port_parity(r.parity);
    l.stop_bits = r.stop == rfc2217::stop::two            ? sl::stop::two
                  : r.stop == rfc2217::stop::one_and_half ? sl::stop::one_and_half
                                                          : sl::stop::one;
    l.out = port_flow(r.out);
    l.in = port_flow(r.in);
    return l;
}

}  // namespace

bool line_of(int fd, rfc2217::line& out) {
    sl::settings l{};
    if (!comlink::serial_line::current(reach::handle(fd), l)) return false;
    out = remote_line(l);
    return true;
}

rfc2217::parity parity_of_letter(unsigned char letter) {
    return remote_parity(comlink::port::parity_of_letter(letter));
}

bool standard_rate(std::uint32_t baud) { return comlink::serial_line::standard_rate(baud); }
std::uint32_t next_rate(std::uint32_t baud, bool up) {
    return comlink::serial_line::next_rate(baud, up);
}

rfc2217::line serial_control::read_line() {
    sl::settings l{};
    if (!comlink::serial_line::current(s_, l)) return rfc2217::line{};
    return remote_line(l);
}

void set_flow(TSerial& s, rfc2217::flow f) {
    sl::settings want{};
    want.par = sl::parity::keep;
    want.stop_bits = sl::stop::keep;
    // One value sets both directions. With parity and stop bits on keep, and rate and size left at
    // 0, nothing else is asked to change.
    want.out = want.in = port_flow(f);
    sl::settings now{};
    comlink::serial_line::change(s, want, now);
}

rfc2217::line serial_control::apply(const rfc2217::line& want) {
    sl::settings now{};
    // When the change fails, the answer is the line as read from the port, not the one asked for,
    // so the caller learns what is in force.
    if (!comlink::serial_line::change(s_, port_line(want), now)) return read_line();
    rfc2217::line got = remote_line(now);
    // A pty has no wire to frame bytes on: it keeps CS8 and no parity
    // whatever it is asked, and any size or parity holds for it.
    if (is_pty(reach::port_fd(s_))) {
        // Asked for 7 bits and even parity, a pty reads back 8 and none; the caller is told 7 and
        // even, while rate, stop bits and flow stay as read back.
        got.data_bits = want.data_bits;
        got.parity = want.parity;
    }
    return got;
}

void serial_control::set_dtr(bool on) { s_.SetDTR(on ? 1 : 0); }
void serial_control::set_rts(bool on) { s_.SetRTS(on ? 1 : 0); }

// The break lasts from the call with true until the one with false; nothing here times it.
void serial_control::set_break(bool on) { ioctl(reach::port_fd(s_), on ? TIOCSBRK : TIOCCBRK); }

void serial_control::purge(bool rx, bool tx) {
    if (rx) s_.ClearInbound();
    if (tx) s_.ClearOutbound();
}

bool serial_control::modem(unsigned char& bits) {
    int status = 0;
    if (ioctl(reach::port_fd(s_), TIOCMGET, &status) != 0) return false;
    // Written only after the ioctl succeeded, so on false the caller's value is untouched.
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
    // The first successful call has nothing to compare with: it stores the counters and returns 0,
    // so errors counted before it are not reported.
    if (counted_) {
        // Testing for a difference gives one bit however many errors came, and holds when a
        // counter wraps: frame going from 3 to 5 sets LS_FRAMING once.
        if (c.frame != frame_) bits |= rfc2217::LS_FRAMING;
        if (c.parity != parity_) bits |= rfc2217::LS_PARITY;
        if (c.brk != brk_) bits |= rfc2217::LS_BREAK;
        // The driver counts hardware overruns and overruns of its own buffer apart; both share one
        // bit.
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
    // Added to the structure just read, because TIOCSSERIAL takes the other fields as well and
    // they must go back unchanged.
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

}  // namespace tool
