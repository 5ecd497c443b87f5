// A serial port's line as the command drives it, through TSerial's
// PortHandle: the settings a remote client or the console asks for (made and
// read back by the library's one owner of a line's settings), modem state,
// break, line errors, and the driver's low-latency mode.
#pragma once

#include <cstdint>

#include "comlink.h"
#include "proto/rfc2217.h"

namespace tool {

// The port under remote control (RFC 2217), on an open TSerial.
class serial_control : public rfc2217::port {
public:
    explicit serial_control(TSerial& s) : s_(s) {}
    rfc2217::line apply(const rfc2217::line& want) override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void set_break(bool on) override;
    void purge(bool rx, bool tx) override;
    bool modem(unsigned char& bits) override;

    // Line events (rfc2217 LS_* bits) since the last call, from the driver's
    // error counters; 0 where the driver keeps none.
    unsigned char line_events();

    // The line the port runs with now.
    rfc2217::line read_line();

private:
    TSerial& s_;
    bool counted_ = false;
    int frame_ = 0, parity_ = 0, brk_ = 0, overrun_ = 0, buf_overrun_ = 0;
};

// Sets the flow control of an open port, the rest of its line as it is.
void set_flow(TSerial& s, rfc2217::flow f);

// The line a terminal device runs with, by its descriptor (a pty's slave);
// false when it cannot be read.
bool line_of(int fd, rfc2217::line& out);

// A parity letter of the class's settings (N, E, O, M) as RFC 2217 numbers
// parities; none for any other.
rfc2217::parity parity_of_letter(unsigned char letter);

// Whether the platform names the rate among its standard ones; the next such
// rate above or below baud, 0 when none is.
bool standard_rate(std::uint32_t baud);
std::uint32_t next_rate(std::uint32_t baud, bool up);

// Whether fd is a pty's slave end: a line with no wire, which frames nothing.
bool is_pty(int fd);

// Asks the driver for low latency (ASYNC_LOW_LATENCY); false where it does
// not offer it (a pty, a USB adapter without the setting).
bool set_low_latency(int fd);

}  // namespace tool
