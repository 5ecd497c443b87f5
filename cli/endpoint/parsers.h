// What the kinds' parsers share: the parts of an endpoint's text, and one
// parser for each option or group of options that several kinds take. An
// option parser returns true when the option was its own (with error set
// when it was bad) and false when it was another's; each takes the kind's
// scheme for its messages.
#pragma once

#include <string>
#include <vector>

#include "endpoint/endpoint.h"

namespace tool {

using args = std::vector<std::string>;

// The parts of s between each sep.
std::vector<std::string> split(const std::string& s, char sep);

// False with the error said when an option came before: the last one would
// win without a word otherwise.
bool first_time(bool& seen, const char* scheme, const std::string& option, std::string& error);

// "HOST:PORT" or "[IPV6]:PORT"; with optional_host, "PORT" alone too.
bool host_port(const std::string& s, bool optional_host, unsigned long lo, net_address& out);

// What a kind without options has after its first part: nothing.
bool no_options(const std::vector<std::string>& parts, const char* scheme, std::string& error);

// A word that sets flag (,keep, ,telnet, ,wait), once.
bool flag_option(const std::string& o, const char* name, bool& flag, const char* scheme,
                 std::string& error);

// name=FILE: any path but an empty one.
bool file_option(const std::string& o, const char* scheme, const char* name, bool& seen,
                 std::string& out, std::string& error);

// mode=OCTAL, permission bits (pty:, unix-listen:).
bool mode_option(const std::string& o, const char* scheme, bool& seen, int& mode,
                 std::string& error);

// Data bits, parity and stop bits, the parity letter in either case (8N1,
// 7e2); false, f untouched, for anything else.
bool dps(const std::string& d, framing& f);

// The TLS options of tcp: (a client) and listen: (a server).
class tls_parser {
public:
    explicit tls_parser(bool server) : server_(server) {}
    bool option(const std::string& o, tls_options& t, std::string& error);
    // What the options need of each other, once all are read.
    bool complete(const tls_options& t, std::string& error) const;

private:
    bool server_;
    bool seen_[7] = {};
};

// ,keep and ,share[=one|all] of a listener (listen:, unix-listen:).
class sharing_parser {
public:
    explicit sharing_parser(const char* scheme) : scheme_(scheme) {}
    bool option(const std::string& o, sharing& s, std::string& error);
    // A shared session serves client after client.
    static void complete(sharing& s) {
        if (s.share != share_policy::none) s.keep = true;
    }

private:
    const char* scheme_;
    bool share_seen_ = false;
};

// A serial line's rate, DPS and flow=.
class line_parser {
public:
    explicit line_parser(const char* scheme) : scheme_(scheme) {}
    bool option(const std::string& o, line_options& l, std::string& error);

private:
    const char* scheme_;
    bool baud_ = false, dps_ = false, flow_ = false;
};

// The file of a Unix socket: what sockaddr_un holds (with its NUL).
bool socket_path(const char* scheme, const std::string& path, std::string& out, std::string& error);

}  // namespace tool
