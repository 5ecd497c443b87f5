// A serial line's settings in the terms of the Win32 communications
// functions: the one place that writes them, for TSerial and for whatever
// reaches the line through the internal header, and that reads them back.
#include <windows.h>

#include <cstdint>

#include "../internal/comlink_internal.h"
#include "port.h"

namespace comlink::port {
namespace {

// Converts between the driver's DCB and the portable line struct, and answers questions about
// standard rates. Reading goes through line_of, which set_line uses too, so both report settings
// in the same terms. Writing starts from the port's current DCB and overlays only what was asked
// for, so unrelated fields survive. The rate helpers at the end use only the table and touch no
// port.
HANDLE h_of(handle h) { return static_cast<HANDLE>(h); }

flow out_flow(const DCB& d) {
    // CTS is tested first, so a port with both kinds of output control on reads back as rtscts.
    return d.fOutxCtsFlow ? flow::rtscts : d.fOutX ? flow::xonxoff : flow::none;
}
flow in_flow(const DCB& d) {
    return d.fRtsControl == RTS_CONTROL_HANDSHAKE ? flow::rtscts
           : d.fInX                               ? flow::xonxoff
                                                  : flow::none;
}

// Never yields keep: a value outside the named cases becomes parity none or one stop bit.
line line_of(const DCB& d) {
    line l{};
    l.baud = d.BaudRate;
    l.data_bits = d.ByteSize;
    switch (d.Parity) {
        case ODDPARITY: l.par = parity::odd; break;
        case EVENPARITY: l.par = parity::even; break;
        case MARKPARITY: l.par = parity::mark; break;
        case SPACEPARITY: l.par = parity::space; break;
        default: l.par = parity::none; break;
    }
    l.stop_bits = d.StopBits == TWOSTOPBITS    ? stop::two
                  : d.StopBits == ONE5STOPBITS ? stop::one_and_half
                                               : stop::one;
    l.out = out_flow(d);
    l.in = in_flow(d);
    return l;
}

// The rates the communications functions name (CBR_*), ascending.
constexpr std::uint32_t kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                    19200, 38400, 56000, 57600, 115200, 128000, 256000};

}  // namespace

bool get_line(handle h, line& now) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h_of(h), &dcb)) return false;
    now = line_of(dcb);
    return true;
}

// The result says only whether the settings could be read beforehand. A refused change still
// returns true, and a caller learns of it by comparing now with want.
bool set_line(handle h, const line& want, bool raise_lines, line* now) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h_of(h), &dcb)) return false;  // nothing known to build on: change nothing
    // Taken before any edit, as the answer for now if the read-back fails.
    const line before = line_of(dcb);
    if (want.baud != 0) dcb.BaudRate = want.baud;
    if (want.data_bits != 0) dcb.ByteSize = want.data_bits;
    switch (want.par) {
        case parity::none: dcb.Parity = NOPARITY; break;
        case parity::odd: dcb.Parity = ODDPARITY; break;
        case parity::even: dcb.Parity = EVENPARITY; break;
        case parity::mark: dcb.Parity = MARKPARITY; break;
        case parity::space: dcb.Parity = SPACEPARITY; break;
        case parity::keep: break;
    }
    if (want.stop_bits == stop::one) dcb.StopBits = ONESTOPBIT;
    if (want.stop_bits == stop::two) dcb.StopBits = TWOSTOPBITS;
    if (want.stop_bits == stop::one_and_half) dcb.StopBits = ONE5STOPBITS;
    dcb.fBinary = 1;
    dcb.fOutxDsrFlow = 0;
    if (want.out != flow::keep) {
        // Both bits are assigned, so choosing one method switches the other off, and none clears
        // both.
        dcb.fOutxCtsFlow = want.out == flow::rtscts;
        dcb.fOutX = want.out == flow::xonxoff;
    }
    if (want.in != flow::keep) {
        dcb.fInX = want.in == flow::xonxoff;
        // Only handshake mode is replaced when another input control is chosen; RTS held off by
        // the port's settings stays off unless raise_lines is set.
        if (want.in == flow::rtscts)
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (want.out == flow::xonxoff || want.in == flow::xonxoff) {
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
    if (raise_lines) {
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        // RTS that holds the far end's sending keeps doing so.
        if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    SetCommState(h_of(h), &dcb);
    if (!now) return true;
    DCB got{};
    got.DCBlength = sizeof got;
    *now = GetCommState(h_of(h), &got) ? line_of(got) : before;
    return true;
}

}  // namespace comlink::port

namespace comlink::serial_line {

bool standard_rate(std::uint32_t baud) {
    for (std::uint32_t r : port::kRates)
        if (r == baud) return true;
    return false;
}

// Nearest table rate strictly above or below baud, which need not be in the table itself: 10000
// gives 14400 up and 9600 down. Returns 0 past either end, as for 256000 up or 110 down.
std::uint32_t next_rate(std::uint32_t baud, bool up) {
    std::uint32_t next = 0;
    for (std::uint32_t r : port::kRates) {
        // Relies on the ascending order: upward the first larger rate is the nearest, downward the
        // last smaller one is.
        if (up && r > baud) return r;
        if (!up && r < baud) next = r;
    }
    return next;
}

}  // namespace comlink::serial_line
