// A serial port's line as the command drives it beyond the class's own
// settings, through TSerial's PortHandle: the settings a remote client asks
// for, modem state, break, line errors, and the driver's low-latency mode.
#pragma once

#include "../../src/serial/port.h"
#include <termios.h>

#include "comlink.h"
#include "proto/rfc2217.h"

namespace tool {

// The port under remote control (RFC 2217), on an open TSerial.
class serial_control : public rfc2217::port {
public:
    explicit serial_control(TSerial& s) : s_(s), rate_(read_line().baud) {}
    rfc2217::line apply(const rfc2217::line& want) override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void set_break(bool on) override;
    void purge(bool rx, bool tx) override;
    bool modem(unsigned char& bits) override;

    // Line events (rfc2217 LS_* bits) since the last call, from the driver's
    // error counters; 0 where the driver keeps none.
    unsigned char line_events();

    // The line the port runs with now, as far as termios tells.
    rfc2217::line read_line();

    // The rate in force: what the port ran with when this control was made,
    // then what each apply() left the driver running. The class's Baud
    // keeps what Initialize applied and is not told of later changes.
    std::uint32_t rate() const { return rate_; }

private:
    TSerial& s_;
    std::uint32_t rate_;
    bool dtr_ = true, rts_ = true;
    bool counted_ = false;
    int frame_ = 0, parity_ = 0, brk_ = 0, overrun_ = 0, buf_overrun_ = 0;
};

// The line a termios state gives (the rate of the termios table alone).
rfc2217::line line_of(const termios& t);

// Parity as the class's port layer names it and as RFC 2217 numbers it.
rfc2217::parity remote_parity(comlink::port::parity p);
comlink::port::parity port_parity(rfc2217::parity p);

// Whether fd is a pty's slave end: a line with no wire, which frames nothing.
bool is_pty(int fd);

// Asks the driver for low latency (ASYNC_LOW_LATENCY); false where it does
// not offer it (a pty, a USB adapter without the setting).
bool set_low_latency(int fd);

}  // namespace tool
