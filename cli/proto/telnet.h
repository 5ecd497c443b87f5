// The telnet protocol between a channel's program and a telnet peer: option
// negotiation, commands kept out of the data, byte 255 escaped, and the
// network's line ends turned into what a terminal's Enter key gives.
//
// Pure code with no I/O: the caller feeds the peer's bytes in and sends what
// comes out, so tests and the fuzzer drive it directly.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tool {
namespace telnet {

using bytes = std::vector<unsigned char>;

// Commands (the byte after IAC).
enum : unsigned char {
    SE = 240,
    NOP = 241,
    DM = 242,
    BRK = 243,
    IP = 244,
    AO = 245,
    AYT = 246,
    EC = 247,
    EL = 248,
    GA = 249,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

// Options this program knows by name (OPT_: <termios.h> defines ECHO).
enum : unsigned char {
    OPT_BINARY = 0,
    OPT_ECHO = 1,
    OPT_SGA = 3,  // suppress go-ahead
    OPT_TTYPE = 24,
    OPT_NAWS = 31,
    OPT_LINEMODE = 34,
    OPT_COM_PORT = 44,
};

// One side of one option, negotiated so that no exchange can loop: a state
// changes only on an answer or on a request we did not ask for, and we
// answer only requests that would change a state.
enum class state : unsigned char { no, yes, want_no, want_yes };

class filter {
public:
    // Server: offers character mode (it will echo and suppress go-ahead).
    // Client: offers nothing and takes what a server offers of the same.
    enum class role { server, client };
    explicit filter(role r = role::server);

    // Whether this side agrees to enable an option when the peer asks:
    // `local` is this side doing it (the peer sent DO), `remote` the peer
    // doing it (the peer sent WILL). Everything else is refused.
    void accept_local(unsigned char option, bool yes) { local_ok_[option] = yes; }
    void accept_remote(unsigned char option, bool yes) { remote_ok_[option] = yes; }

    // Asks to turn an option on or off; the request goes to out. Ignored
    // while an earlier request for it is unanswered or when it is already so.
    void request_local(unsigned char option, bool on, bytes& out);
    void request_remote(unsigned char option, bool on, bytes& out);

    state local(unsigned char option) const { return local_[option]; }
    state remote(unsigned char option) const { return remote_[option]; }
    bool local_on(unsigned char option) const { return local_[option] == state::yes; }
    bool remote_on(unsigned char option) const { return remote_[option] == state::yes; }

    // Called with the body of each IAC SB option ... IAC SE from the peer
    // (IAC IAC already undoubled); replies appended to out reach the peer.
    // A body longer than kMaxSub is dropped whole.
    using handler = std::function<void(const unsigned char* body, std::size_t n, bytes& out)>;
    void on_sub(unsigned char option, handler h) { sub_[option] = std::move(h); }
    static constexpr std::size_t kMaxSub = 1024;

    // The first bytes to send to the peer: this role's offers.
    void start(bytes& to_peer);

    // The peer's bytes: data for the program goes to to_program, answers to
    // the peer go to to_peer. Takes any split of the stream.
    void from_peer(const unsigned char* p, std::size_t n, bytes& to_program, bytes& to_peer);

    // The program's bytes, escaped for the peer.
    static void to_peer(const unsigned char* p, std::size_t n, bytes& out);

    // IAC SB option body IAC SE, with 255 in the body doubled.
    static void sub(unsigned char option, const unsigned char* body, std::size_t n, bytes& out);

private:
    enum class in : unsigned char { data, iac, verb, sb_option, sb, sb_iac };
    void negotiate(unsigned char verb, unsigned char option, bytes& out);
    void sb_put(unsigned char b);  // one body byte, kept while under kMaxSub
    void end_sub(bytes& out);

    role role_;
    in in_ = in::data;
    unsigned char verb_ = 0;
    bool cr_ = false;  // the last data byte was a CR from a line end
    unsigned char sb_option_ = 0;
    bool sb_overflow_ = false;
    bytes sb_;
    state local_[256] = {};
    state remote_[256] = {};
    bool local_ok_[256] = {};
    bool remote_ok_[256] = {};
    handler sub_[256];
};

}  // namespace telnet
}  // namespace tool
