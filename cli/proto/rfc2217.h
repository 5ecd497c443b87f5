// Remote control of a serial port over telnet's COM-PORT option (44), both
// sides: a client sets the line, the modem outputs and break, purges buffers
// and hears of modem and line state changes; the server acts on its port.
//
// Pure code with no I/O: it takes the body of one IAC SB 44 ... IAC SE (255
// already undoubled), acts on the port through the `port` interface, and
// appends the reply subnegotiations, escaped and framed, to an output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {
namespace rfc2217 {

using bytes = std::vector<unsigned char>;

// Commands from the client; the server answers each with command + 100.
enum : unsigned char {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
    SERVER_OFFSET = 100,
};

enum class parity : unsigned char { none = 1, odd = 2, even = 3, mark = 4, space = 5 };
enum class stop : unsigned char { one = 1, two = 2, one_and_half = 3 };
enum class flow : unsigned char { none, xonxoff, rtscts };

// The line as the client asked for it.
struct line {
    std::uint32_t baud = 9600;
    unsigned char data_bits = 8;  // 5-8
    rfc2217::parity parity = parity::none;
    rfc2217::stop stop = stop::one;
    flow out = flow::none;  // what stops our sending
    flow in = flow::none;   // how we stop the far end's sending
    bool operator==(const line& o) const {
        return baud == o.baud && data_bits == o.data_bits && parity == o.parity && stop == o.stop &&
               out == o.out && in == o.in;
    }
};

// Modem state bits of NOTIFY-MODEMSTATE.
enum : unsigned char {
    MS_CD = 0x80,
    MS_RI = 0x40,
    MS_DSR = 0x20,
    MS_CTS = 0x10,
    MS_DELTA_CD = 0x08,
    MS_RI_TRAILING = 0x04,
    MS_DELTA_DSR = 0x02,
    MS_DELTA_CTS = 0x01,
};

// Line state bits of NOTIFY-LINESTATE.
enum : unsigned char {
    LS_TIMEOUT = 0x80,
    LS_TSRE = 0x40,
    LS_THRE = 0x20,
    LS_BREAK = 0x10,
    LS_FRAMING = 0x08,
    LS_PARITY = 0x04,
    LS_OVERRUN = 0x02,
    LS_DATA = 0x01,
};

// What the server does to the real port.
class port {
public:
    virtual ~port() = default;
    // Applies the whole line; returns what the port runs with afterwards
    // (a driver may not take every rate or size).
    virtual line apply(const line& want) = 0;
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    virtual void set_break(bool on) = 0;
    virtual void purge(bool rx, bool tx) = 0;
    // The CD, RI, DSR and CTS bits (MS_*, no deltas); false when the port has
    // no modem lines.
    virtual bool modem(unsigned char& bits) = 0;
};

class server {
public:
    // `initial` is the line the port was opened with.
    server(port& p, const line& initial, std::string signature);

    // The body of one COM-PORT subnegotiation from the client (the bytes
    // between IAC SB 44 and IAC SE). Replies go to out as whole subnegotiations.
    // A command with a malformed value changes nothing and is answered with
    // the current setting; an unknown command is answered with nothing.
    void on_sub(const unsigned char* body, std::size_t n, bytes& out);

    // Reads the modem lines and tells the client of changes in the bits its
    // mask selects; `force` tells the state even unchanged (at the start).
    void poll_modem(bytes& out, bool force = false);
    // Tells the client of line events (LS_* bits) in its mask.
    void line_events(unsigned char bits, bytes& out);

    const line& current() const { return line_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool breaking() const { return break_; }
    // The client asked us to hold the data we send it (FLOWCONTROL-SUSPEND).
    bool suspended() const { return suspended_; }
    // True once when the line changed since the last call (for a report).
    bool line_changed() {
        bool c = changed_;
        changed_ = false;
        return c;
    }
    // True once when the port did not keep what the client asked for since
    // the last call; asked is that line. The client was answered with what
    // the port runs with.
    bool line_refused(line& asked) {
        bool r = refused_;
        refused_ = false;
        asked = asked_;
        return r;
    }

private:
    void reply(unsigned char command, const unsigned char* value, std::size_t n, bytes& out);
    void reply1(unsigned char command, unsigned char value, bytes& out) {
        reply(command, &value, 1, out);
    }
    void set(const line& want);
    void control(const unsigned char* v, std::size_t n, bytes& out);
    // Break, DTR or RTS: c is its query, on or off value; on and off set it
    // (kept in state, applied to the port), all three are answered with it.
    void output(unsigned char c, unsigned char on, unsigned char off, bool& state,
                void (port::*apply)(bool), bytes& out);

    port& port_;
    line line_;
    std::string signature_;
    bool dtr_ = true, rts_ = true, break_ = false, suspended_ = false, changed_ = false;
    bool refused_ = false;
    line asked_;
    unsigned char linestate_mask_ = 0;
    unsigned char modemstate_mask_ = 0xFF;
    bool have_modem_ = false;
    unsigned char last_modem_ = 0;
};

// The client's side: asks the server to set its port, and hears what the
// port runs with and of its modem and line state.
class client {
public:
    // At the start, once the server agreed to the option: the server is
    // asked to tell every modem and line state change.
    void start(bytes& out);
    // Asks for the whole line: rate, data bits, parity, stop bits, and flow
    // control both ways.
    void ask(const line& l, bytes& out);
    void set_dtr(bool on, bytes& out);
    void set_rts(bool on, bytes& out);
    void set_break(bool on, bytes& out);
    void purge(bool rx, bool tx, bytes& out);

    // The body of one COM-PORT subnegotiation from the server.
    void on_sub(const unsigned char* body, std::size_t n);

    // What the server said its port runs with, as far as it answered.
    const line& answered() const { return answered_; }
    // True once when the server answered every part of the last ask and its
    // port runs another line than asked; asked is that line.
    bool refused(line& asked) {
        bool r = refused_;
        refused_ = false;
        asked = asked_;
        return r;
    }
    // The server asked us to hold the data we send (FLOWCONTROL-SUSPEND).
    bool suspended() const { return suspended_; }
    // The modem lines (MS_* bits) the server told last; false before it did.
    bool modem(unsigned char& bits) const {
        bits = modem_;
        return have_modem_;
    }
    // Line events (LS_* bits) the server told since the last call.
    unsigned char take_line_events() {
        unsigned char b = line_events_;
        line_events_ = 0;
        return b;
    }

private:
    void answer_part();

    line asked_, answered_;
    int pending_ = 0;  // parts of the last ask not answered yet
    bool refused_ = false;
    bool suspended_ = false;
    bool have_modem_ = false;
    unsigned char modem_ = 0;
    unsigned char line_events_ = 0;
};

// A line as text for reports: "115200 8N1, flow rtscts".
std::string describe(const line& l);

}  // namespace rfc2217
}  // namespace tool
