// The endpoints of the comlink command in their parsed form, and the parser.
// Pure code: parsing makes no system call.
//
// Each kind has an options struct of its own, and an endpoint holds the one
// of its kind in a variant: code reaches a kind's options only through
// std::get or std::get_if of that kind's type, so that reading another
// kind's is a compile error or a null, never a default taken for a setting.
// What several kinds have in common (an address, line settings, TLS, the
// sharing of a listener) is a small struct of its own that their structs
// contain, parsed by one function (endpoint/parsers.h), as are the options
// that several kinds spell alike (a flag, mode=, a file).
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "os/quote.h"
#include "os/tls_options.h"

namespace tool {

enum class flow { none, rtscts, xonxoff };

// Who of a listener's clients writes to the other side: none (,keep: one
// client at a time), one (,share: the first, the others watch), all.
enum class share_policy { none, one, all };

// A host and a port: where tcp: and udp: go (the brackets of an IPv6
// address taken off), or what listen: and udp-listen: bind (host empty: all
// interfaces).
struct net_address {
    std::string host;
    unsigned port = 0;
};

// Data bits, parity (the letter) and stop bits as DPS writes them; 0: the
// class's own.
struct framing {
    char data_bits = 0, parity = 0, stop_bits = 0;
};

// A serial line's settings as an endpoint writes them.
struct line_options : framing {
    unsigned baud = 0;  // 0: the class's own
    flow flow_control = flow::none;
};

// How a listener serves its callers (listen:, unix-listen:).
struct sharing {
    bool keep = false;                        // serve client after client (implied by share)
    share_policy share = share_policy::none;  // clients in one session
    std::size_t history = 65536;              // share: output replayed to a client that joins
    unsigned max_clients = 0;                 // share: at most this many; 0: no limit
};

struct console_options {
    bool lf = false;              // Enter gives LF, not CR
    bool pckeys = false;          // keys as the console channel gives them
    unsigned imap = 0, omap = 0;  // what is shown, what is sent (charmap rules)
    // Set by the command's options rather than the endpoint's.
    unsigned char escape = 0x1D;                // the key before a control (Ctrl+])
    bool timestamps = false, hex_view = false;  // how output is shown at the start
};

struct stdio_options {};

struct tcp_options {
    net_address peer;
    unsigned timeout_ms = 0;  // bound on the connect; 0: none
    unsigned retry_ms = 0;    // connect again when lost, waiting at most this long; 0: not
    bool telnet = false;      // the server speaks telnet
    bool rfc2217 = false;     // the server's port takes a pty:'s settings (RFC 2217)
    tls_options tls;
};

// Its sharing is a base so that a shared session reads e.share, e.history as
// it reads e.telnet.
struct listen_options : sharing {
    net_address at;
    bool telnet = false;   // talk telnet to the client
    bool rfc2217 = false;  // the client controls the serial side (RFC 2217)
    bool http = false;     // a web terminal too (implies share)
    tls_options tls;
    std::string users;  // the logins' file; empty: no login asked
};

struct socket_options {
    unsigned number = 0;
};

struct serial_options {
    std::string device;
    line_options line;
    bool dcd = false;         // a drop of DCD ends the session
    bool wait = false;        // wait for a missing device, reopen one that vanished
    bool lowlatency = false;  // ask the driver for low latency
};

struct exec_options {
    std::vector<std::string> argv;
};

struct pipe_options {
    int read_fd = -1, write_fd = -1;  // -1: from COMLINK_PIPE
};

struct pty_options {
    std::string link;   // the symbolic link to make, if any
    int mode = -1;      // the slave's permission bits; -1: as the system makes it
    std::string group;  // the slave's group; empty: as the system makes it
    framing dps;        // what a pty cannot carry, for the other side
};

struct unix_options {
    std::string path;  // the socket's file
};

struct unix_listen_options : sharing {
    std::string path;  // the socket's file
    int mode = 0600;   // its permission bits
};

struct udp_options {
    net_address peer;
};

struct udp_listen_options {
    net_address at;
};

struct net_options {
    std::string name;         // the port's, as announced on the network
    unsigned timeout_ms = 0;  // bound on the search, then on the connect; 0: the search's own
};

// port:NAME; its row and opener are in host/named.cpp, beside the host's
// file that gives the port's settings.
struct named_options {
    std::string name;  // a port of the host's file
};

// The registry's list of kinds, in the order help shows them: each line
// names a kind (kind::udp), the type of its options (its place in an
// endpoint's variant) and so its row, udp_kind(), defined in the kind's file.
#define COMLINK_ENDPOINT_KINDS(X)       \
    X(console, console_options)         \
    X(stdio, stdio_options)             \
    X(tcp, tcp_options)                 \
    X(listen, listen_options)           \
    X(socket, socket_options)           \
    X(serial, serial_options)           \
    X(exec, exec_options)               \
    X(pipe, pipe_options)               \
    X(pty, pty_options)                 \
    X(unix_stream, unix_options)        \
    X(unix_listen, unix_listen_options) \
    X(udp, udp_options)                 \
    X(udp_listen, udp_listen_options)   \
    X(net, net_options)                 \
    X(named, named_options)

#define COMLINK_KIND_NAME(name, options) name,
enum class kind { COMLINK_ENDPOINT_KINDS(COMLINK_KIND_NAME) };
#undef COMLINK_KIND_NAME

#define COMLINK_KIND_OPTIONS(name, options) options,
// The options of every kind, in the order of the kinds; the last, never
// held, closes the list the macro leaves open.
using kind_options = std::variant<COMLINK_ENDPOINT_KINDS(COMLINK_KIND_OPTIONS) std::monostate>;
#undef COMLINK_KIND_OPTIONS

struct endpoint {
    std::string text;      // as the user wrote it, for messages
    kind_options options;  // its kind's; console's until it is parsed
    kind k() const { return static_cast<kind>(options.index()); }
};

// Parses one endpoint. exec: takes the words after it as its command line.
// False with a message in error for a text that names no endpoint.
bool parse(const std::string& text, const std::vector<std::string>& rest, endpoint& out,
           std::string& error);

// Reads "R,W", two descriptor numbers (as in COMLINK_PIPE).
bool pipe_pair(const std::string& s, int& r, int& w);

// A decimal number in [lo, hi], the whole text.
bool parse_number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out);

// Seconds with up to three decimals ("5", "0.25", "0"), at most max_seconds,
// as milliseconds.
bool parse_seconds(const std::string& s, unsigned long max_seconds, unsigned& ms);

}  // namespace tool
