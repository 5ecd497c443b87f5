/*
 * Translates between COM-PORT subnegotiations and the state of a serial line, for both ends. The
 * server's on_sub decodes a command, acts on the port or on its own masks and flags, and answers
 * settings with the value now in force, so a query and a refused value share one path. The client
 * sends its requests without waiting: its on_sub gathers the answers as they come, and answer_part
 * compares them with the ask once all its parts are in.
 */
#include "proto/rfc2217.h"

#include "proto/telnet.h"

namespace tool {
namespace rfc2217 {
namespace {

// SET-CONTROL values.
enum : unsigned char {
    FLOW_OUT_QUERY = 0,
    FLOW_OUT_NONE = 1,
    FLOW_OUT_XONXOFF = 2,
    FLOW_OUT_RTSCTS = 3,
    BREAK_QUERY = 4,
    BREAK_ON = 5,
    BREAK_OFF = 6,
    DTR_QUERY = 7,
    DTR_ON = 8,
    DTR_OFF = 9,
    RTS_QUERY = 10,
    RTS_ON = 11,
    RTS_OFF = 12,
    FLOW_IN_QUERY = 13,
    FLOW_IN_NONE = 14,
    FLOW_IN_XONXOFF = 15,
    FLOW_IN_RTSCTS = 16,
    FLOW_OUT_DCD = 17,
    FLOW_IN_DTR = 18,
    FLOW_OUT_DSR = 19,
};

// A flow setting has one wire value for each direction: rtscts is 3 outbound and 16 inbound. The
// wrong one in a reply would be read as news of the other direction.
unsigned char out_value(flow f) {
    return f == flow::xonxoff  ? FLOW_OUT_XONXOFF
           : f == flow::rtscts ? FLOW_OUT_RTSCTS
                               : FLOW_OUT_NONE;
}

unsigned char in_value(flow f) {
    return f == flow::xonxoff ? FLOW_IN_XONXOFF : f == flow::rtscts ? FLOW_IN_RTSCTS : FLOW_IN_NONE;
}

// One subnegotiation of a client's command.
void command(unsigned char c, const unsigned char* value, std::size_t n, bytes& out) {
    bytes body;
    body.reserve(n + 1);
    body.push_back(c);
    body.insert(body.end(), value, value + n);
    telnet::filter::sub(telnet::OPT_COM_PORT, body.data(), body.size(), out);
}

void command1(unsigned char c, unsigned char value, bytes& out) { command(c, &value, 1, out); }

// Takes the values of both directions, so the caller has to tell them apart by range first. Any
// value not listed reads as none.
flow flow_of(unsigned char v) {
    return v == FLOW_OUT_XONXOFF || v == FLOW_IN_XONXOFF ? flow::xonxoff
           : v == FLOW_OUT_RTSCTS || v == FLOW_IN_RTSCTS ? flow::rtscts
                                                         : flow::none;
}

}  // namespace

// The port is kept by reference and must outlive the server. initial is taken as already in force
// and isn't applied.
server::server(port& p, const line& initial, std::string signature)
    : port_(p), line_(initial), signature_(std::move(signature)) {}

void server::reply(unsigned char c, const unsigned char* value, std::size_t n, bytes& out) {
    // The offset is added in this one place, so callers pass the client's command code:
    // SET_BAUDRATE, 1, goes out as 101.
    command(static_cast<unsigned char>(c + SERVER_OFFSET), value, n, out);
}

void server::set(const line& want) {
    // The result is compared twice before line_ is overwritten: with the old line to see a change,
    // with the wish to see a refusal. If the port runs at 9600, is asked for 250000 and stays at
    // 9600, refused_ is set and changed_ is left alone. line_ then takes what the port reported,
    // which is what the replies are built from.
    line got = port_.apply(want);
    if (!(got == line_)) changed_ = true;
    if (!(got == want)) {
        refused_ = true;
        asked_ = want;
    }
    line_ = got;
}

void server::output(unsigned char c, unsigned char on, unsigned char off, bool& state,
                    void (port::*apply)(bool), bytes& out) {
    // A query skips this and only gets the answer below. state is the last value requested, as the
    // port's setters return nothing to compare it with.
    if (c == on || c == off) {
        state = c == on;
        (port_.*apply)(state);
    }
    reply1(SET_CONTROL, state ? on : off, out);
}

void server::control(const unsigned char* v, std::size_t n, bytes& out) {
    // A value that isn't exactly one byte long is handled as the outbound flow query, so it
    // changes nothing and is still answered.
    unsigned char c = n == 1 ? v[0] : static_cast<unsigned char>(FLOW_OUT_QUERY);
    line want = line_;
    switch (c) {
        case FLOW_OUT_NONE:
        case FLOW_OUT_XONXOFF:
        case FLOW_OUT_RTSCTS:
            want.out = c == FLOW_OUT_NONE      ? flow::none
                       : c == FLOW_OUT_XONXOFF ? flow::xonxoff
                                               : flow::rtscts;
            set(want);
            return reply1(SET_CONTROL, out_value(line_.out), out);
        case FLOW_IN_NONE:
        case FLOW_IN_XONXOFF:
        case FLOW_IN_RTSCTS:
            want.in = c == FLOW_IN_NONE      ? flow::none
                      : c == FLOW_IN_XONXOFF ? flow::xonxoff
                                             : flow::rtscts;
            set(want);
            return reply1(SET_CONTROL, in_value(line_.in), out);
        case FLOW_IN_QUERY:
        case FLOW_IN_DTR:  // no port here has DTR flow control
            return reply1(SET_CONTROL, in_value(line_.in), out);
        case BREAK_QUERY:
        case BREAK_ON:
        case BREAK_OFF: return output(c, BREAK_ON, BREAK_OFF, break_, &port::set_break, out);
        case DTR_QUERY:
        case DTR_ON:
        case DTR_OFF: return output(c, DTR_ON, DTR_OFF, dtr_, &port::set_dtr, out);
        case RTS_QUERY:
        case RTS_ON:
        case RTS_OFF: return output(c, RTS_ON, RTS_OFF, rts_, &port::set_rts, out);
        default:  // a query, DCD or DSR flow control, or no such value
            return reply1(SET_CONTROL, out_value(line_.out), out);
    }
}

void server::on_sub(const unsigned char* body, std::size_t n, bytes& out) {
    // Without this, body[0] would read past an empty body and n - 1 would wrap round to a huge
    // length.
    if (n == 0) return;
    unsigned char command = body[0];
    const unsigned char* v = body + 1;
    std::size_t len = n - 1;
    // Each setting below edits one field of this copy and passes the whole line to set, because
    // the port applies a line as a unit.
    line want = line_;
    switch (command) {
        case SIGNATURE:
            // An empty signature asks for ours; a client's own is only news.
            if (len == 0)
                reply(SIGNATURE, reinterpret_cast<const unsigned char*>(signature_.data()),
                      signature_.size(), out);
            return;
        case SET_BAUDRATE: {
            if (len == 4) {
                // The most significant byte comes first: 0, 1, 194, 0 gives 65536 + 49664 =
                // 115200. The bytes are widened to 32 unsigned bits before the shifts, since a
                // plain int shifted by 24 could reach its sign bit.
                std::uint32_t b = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                                  (std::uint32_t{v[2]} << 8) | v[3];
                // A rate of zero sets nothing, so it works as a query for the rate in force.
                if (b != 0) {
                    want.baud = b;
                    set(want);
                }
            }
            // Built from line_ after set has run, so it carries the rate the port took and not the
            // one asked for.
            unsigned char r[4] = {static_cast<unsigned char>(line_.baud >> 24),
                                  static_cast<unsigned char>(line_.baud >> 16),
                                  static_cast<unsigned char>(line_.baud >> 8),
                                  static_cast<unsigned char>(line_.baud)};
            return reply(SET_BAUDRATE, r, 4, out);
        }
        case SET_DATASIZE:
            if (len == 1 && v[0] >= 5 && v[0] <= 8) {
                want.data_bits = v[0];
                set(want);
            }
            return reply1(SET_DATASIZE, line_.data_bits, out);
        case SET_PARITY:
            // The range is tested before the cast, so parity holds only values the enum names. A
            // 0, or anything above 5, just gets the current parity back.
            if (len == 1 && v[0] >= 1 && v[0] <= 5) {
                want.parity = static_cast<parity>(v[0]);
                set(want);
            }
            return reply1(SET_PARITY, static_cast<unsigned char>(line_.parity), out);
        case SET_STOPSIZE:
            if (len == 1 && v[0] >= 1 && v[0] <= 3) {
                want.stop = static_cast<stop>(v[0]);
                set(want);
            }
            return reply1(SET_STOPSIZE, static_cast<unsigned char>(line_.stop), out);
        case SET_CONTROL: return control(v, len, out);
        case NOTIFY_LINESTATE:  // a client asking: nothing is pending
            return reply1(NOTIFY_LINESTATE, 0, out);
        case NOTIFY_MODEMSTATE: {
            unsigned char bits = 0;
            if (!port_.modem(bits)) bits = 0;  // no lines: all off, as poll_modem tells it
            bits &= MS_CD | MS_RI | MS_DSR | MS_CTS;
            have_modem_ = true;
            // The state told here becomes the baseline, so the next poll_modem doesn't report it
            // again as a change.
            last_modem_ = bits;
            return reply1(NOTIFY_MODEMSTATE, static_cast<unsigned char>(bits & modemstate_mask_),
                          out);
        }
        case FLOWCONTROL_SUSPEND:
        case FLOWCONTROL_RESUME:
            // This only sets a flag and sends no reply; the code that sends the data has to look
            // at suspended().
            if (len == 0) suspended_ = command == FLOWCONTROL_SUSPEND;
            return;
        case SET_LINESTATE_MASK:
            // The mask starts at 0, so line_events sends nothing until a client has set it.
            if (len == 1) linestate_mask_ = v[0];
            return reply1(SET_LINESTATE_MASK, linestate_mask_, out);
        case SET_MODEMSTATE_MASK:
            if (len == 1) modemstate_mask_ = v[0];
            return reply1(SET_MODEMSTATE_MASK, modemstate_mask_, out);
        case PURGE_DATA:
            if (len == 1 && v[0] >= 1 && v[0] <= 3) {
                // The value is read as two bits: 1 purges what was received, 2 what waits to be
                // sent, 3 both.
                port_.purge((v[0] & 1) != 0, (v[0] & 2) != 0);
                return reply1(PURGE_DATA, v[0], out);
            }
            return reply1(PURGE_DATA, 0, out);  // nothing purged
        default: return;
    }
}

void server::poll_modem(bytes& out, bool force) {
    unsigned char bits = 0;
    // A port without modem lines (a pty, a device not there yet) reads as
    // all of them off, as a three-wire cable would be: the client hears a
    // state at the start all the same (pyserial's .cts and .cd want one),
    // and the change once a device with real lines is there.
    if (!port_.modem(bits)) bits = 0;
    bits &= MS_CD | MS_RI | MS_DSR | MS_CTS;
    unsigned char delta = 0;
    // Deltas need an earlier reading. The first call has none, so it tells the bare state.
    if (have_modem_) {
        // If the lines go from 0x30 to 0x20, CTS fell: changed is 0x10, delta becomes 0x01, and
        // with a full mask 0x21 is sent.
        unsigned char changed = static_cast<unsigned char>(bits ^ last_modem_);
        if (changed & MS_CD) delta |= MS_DELTA_CD;
        if (changed & MS_DSR) delta |= MS_DELTA_DSR;
        if (changed & MS_CTS) delta |= MS_DELTA_CTS;
        // Ring gets its edge bit only when it stops; its start shows in the MS_RI state bit alone.
        if ((last_modem_ & MS_RI) && !(bits & MS_RI)) delta |= MS_RI_TRAILING;
    }
    // A change in a line the mask leaves out stays silent. last_modem_ moves on all the same, so
    // that change isn't told later either if the mask is widened.
    bool tell = force || !have_modem_ || ((bits ^ last_modem_) & modemstate_mask_) != 0;
    have_modem_ = true;
    last_modem_ = bits;
    if (tell)
        reply1(NOTIFY_MODEMSTATE, static_cast<unsigned char>((bits | delta) & modemstate_mask_),
               out);
}

void server::line_events(unsigned char bits, bytes& out) {
    // Events outside the mask are dropped, not kept for later, and if none is left no message goes
    // out.
    unsigned char shown = static_cast<unsigned char>(bits & linestate_mask_);
    if (shown) reply1(NOTIFY_LINESTATE, shown, out);
}

void client::start(bytes& out) {
    // 0xFF selects every bit. A server like the one above starts with an empty line state mask and
    // would otherwise tell no line events.
    command1(SET_LINESTATE_MASK, 0xFF, out);
    command1(SET_MODEMSTATE_MASK, 0xFF, out);
    // Asks for the present modem state, so modem() has an answer without waiting for a line to
    // change.
    command1(NOTIFY_MODEMSTATE, 0, out);
}

void client::ask(const line& l, bytes& out) {
    unsigned char rate[4] = {
        static_cast<unsigned char>(l.baud >> 24), static_cast<unsigned char>(l.baud >> 16),
        static_cast<unsigned char>(l.baud >> 8), static_cast<unsigned char>(l.baud)};
    command(SET_BAUDRATE, rate, 4, out);
    command1(SET_DATASIZE, l.data_bits, out);
    command1(SET_PARITY, static_cast<unsigned char>(l.parity), out);
    command1(SET_STOPSIZE, static_cast<unsigned char>(l.stop), out);
    command1(SET_CONTROL, out_value(l.out), out);
    command1(SET_CONTROL, in_value(l.in), out);
    asked_ = l;
    // Must equal the number of commands sent above, each of which brings one answer. With a
    // smaller count the line would be judged too early, with a larger one not at all.
    pending_ = 6;
}

// The answers to DTR, RTS and break carry values 5 to 12, outside both flow ranges in on_sub, so
// they don't count as parts of an ask.
void client::set_dtr(bool on, bytes& out) { command1(SET_CONTROL, on ? DTR_ON : DTR_OFF, out); }
void client::set_rts(bool on, bytes& out) { command1(SET_CONTROL, on ? RTS_ON : RTS_OFF, out); }
void client::set_break(bool on, bytes& out) {
    command1(SET_CONTROL, on ? BREAK_ON : BREAK_OFF, out);
}
void client::purge(bool rx, bool tx, bytes& out) {
    // The bits join, so both directions give 3. With neither chosen nothing is sent.
    if (rx || tx)
        command1(PURGE_DATA, static_cast<unsigned char>((rx ? 1 : 0) | (tx ? 2 : 0)), out);
}

// One part of the line answered: once all are, the line is judged.
void client::answer_part() {
    // With pending_ at 0 no ask is open: the answer has updated answered_, but there is nothing to
    // judge, and the count can't go below zero. Otherwise the first five of six answers return
    // here and the sixth goes on to the comparison.
    if (pending_ == 0 || --pending_ > 0) return;
    if (!(answered_ == asked_)) refused_ = true;
}

void client::on_sub(const unsigned char* body, std::size_t n) {
    // Codes under 100 are commands meant for a server and are ignored. The subtraction then can't
    // go below zero: 101 becomes SET_BAUDRATE.
    if (n == 0 || body[0] < SERVER_OFFSET) return;
    unsigned char c = static_cast<unsigned char>(body[0] - SERVER_OFFSET);
    const unsigned char* v = body + 1;
    std::size_t len = n - 1;
    switch (c) {
        case SET_BAUDRATE:
            // Here and in the cases below, a malformed answer is dropped before answer_part, so a
            // part counts only when it brought a usable value.
            if (len != 4) return;
            answered_.baud = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                             (std::uint32_t{v[2]} << 8) | v[3];
            return answer_part();
        case SET_DATASIZE:
            if (len != 1 || v[0] < 5 || v[0] > 8) return;
            answered_.data_bits = v[0];
            return answer_part();
        case SET_PARITY:
            if (len != 1 || v[0] < 1 || v[0] > 5) return;
            answered_.parity = static_cast<parity>(v[0]);
            return answer_part();
        case SET_STOPSIZE:
            if (len != 1 || v[0] < 1 || v[0] > 3) return;
            answered_.stop = static_cast<stop>(v[0]);
            return answer_part();
        case SET_CONTROL:
            if (len != 1) return;
            // One command answers for both directions, and the value alone tells which: 1 to 3 is
            // outbound, 14 to 16 inbound.
            if (v[0] >= FLOW_OUT_NONE && v[0] <= FLOW_OUT_RTSCTS) {
                answered_.out = flow_of(v[0]);
                answer_part();
            } else if (v[0] >= FLOW_IN_NONE && v[0] <= FLOW_IN_RTSCTS) {
                answered_.in = flow_of(v[0]);
                answer_part();
            }
            return;
        case NOTIFY_LINESTATE:
            // Joined with the bits already held, so events that arrive between two calls of
            // take_line_events add up and the later doesn't replace the earlier.
            if (len == 1) line_events_ = static_cast<unsigned char>(line_events_ | v[0]);
            return;
        case NOTIFY_MODEMSTATE:
            if (len != 1) return;
            // The delta bits are dropped and only the present state is kept: 0x21 is stored as
            // 0x20.
            modem_ = static_cast<unsigned char>(v[0] & (MS_CD | MS_RI | MS_DSR | MS_CTS));
            have_modem_ = true;
            return;
        case FLOWCONTROL_SUSPEND:
        case FLOWCONTROL_RESUME:
            if (len == 0) suspended_ = c == FLOWCONTROL_SUSPEND;
            return;
        default: return;
    }
}

std::string describe(const line& l) {
    // Indexed by the parity's number: none is 1 and gives N, space is 5 and gives S. No parity has
    // the number 0, which shows as a question mark; the remainder below keeps the index within the
    // six characters.
    static const char letters[] = "?NOEMS";
    std::string s = std::to_string(l.baud) + " " + std::to_string(l.data_bits) +
                    letters[static_cast<unsigned>(l.parity) % 6] +
                    (l.stop == stop::one   ? "1"
                     : l.stop == stop::two ? "2"
                                           : "1.5");
    auto name = [](flow f) {
        return f == flow::none ? "none" : f == flow::xonxoff ? "xonxoff" : "rtscts";
    };
    s += ", flow ";
    s += name(l.out);
    // One word covers both directions when they agree. Otherwise each is named, as in "flow rtscts
    // out, none in".
    if (l.in != l.out) {
        s += " out, ";
        s += name(l.in);
        s += " in";
    }
    return s;
}

}  // namespace rfc2217
}  // namespace tool
