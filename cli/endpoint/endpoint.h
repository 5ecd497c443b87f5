// The endpoints of the comlink command in their parsed form, and the parser.
// Pure code: parsing makes no system call.
#pragma once

#include <string>
#include <vector>

#include "os/quote.h"
#include "os/tls_options.h"

namespace tool {

enum class kind {
    console,
    stdio,
    tcp,
    listen,
    socket,
    serial,
    exec,
    pipe,
    pty,
    unix_stream,
    unix_listen,
    udp,
    udp_listen,
    net
};

enum class flow { none, rtscts, xonxoff };

// Who of a listener's clients writes to the other side: none (,keep: one
// client at a time), one (,share: the first, the others watch), all.
enum class share_policy { none, one, all };

struct endpoint {
    kind k = kind::console;
    std::string text;  // as the user wrote it, for messages
    // tcp, udp: the host (brackets of an IPv6 address taken off); listen,
    // udp-listen: the address to bind, empty for all interfaces.
    std::string host;
    unsigned port = 0;        // tcp, listen, udp, udp-listen
    unsigned timeout_ms = 0;  // tcp: bound on the connect; 0: none
    unsigned retry_ms = 0;    // tcp: connect again when lost, waiting at most this long; 0: not
    bool telnet = false;      // tcp, listen: talk telnet to the peer
    unsigned number = 0;      // socket
    std::string device;       // serial; pty: the link to make, if any
    unsigned baud = 0;        // serial; 0: the class's own
    char data_bits = 0, parity = 0, stop_bits = 0;  // serial, pty; 0: the class's own
    flow flow_control = flow::none;                 // serial
    bool dcd = false;                               // serial: a drop of DCD ends the session
    bool wait = false;        // serial: wait for a missing device, reopen one that vanished
    bool lowlatency = false;  // serial: ask the driver for low latency
    bool rfc2217 = false;     // listen: the client controls the serial side (RFC 2217)
    bool keep = false;        // listen, unix-listen: serve client after client (implied by share)
    bool http = false;        // listen: a web terminal too (implies share)
    share_policy share = share_policy::none;  // listen, unix-listen: clients in one session
    std::size_t history = 65536;  // listen, share: output replayed to a client that joins
    unsigned max_clients = 0;     // listen, share: at most this many; 0: no limit
    tls_options tls;              // tcp, listen
    std::string users;            // listen: the logins' file; empty: no login asked
    bool lf = false;              // console: Enter gives LF, not CR
    bool pckeys = false;          // console: keys as the console channel gives them
    unsigned imap = 0, omap = 0;  // console: what is shown, what is sent (charmap rules)
    unsigned char escape = 0x1D;  // console: the key before a control (Ctrl+])
    bool timestamps = false, hex_view = false;  // console: how output is shown at the start
    std::vector<std::string> argv;              // exec
    int read_fd = -1, write_fd = -1;            // pipe; -1: from COMLINK_PIPE
    std::string path;                           // unix, unix-listen: the socket's file
    int mode = -1;      // pty: the slave's permission bits; -1: as the system makes it;
                        // unix-listen: the socket file's
    std::string group;  // pty: the slave's group; empty: as the system makes it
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
