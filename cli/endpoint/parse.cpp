// The text form of the endpoints.
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "endpoint/endpoint.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "proto/charmap.h"
#include "proto/web.h"

namespace tool {
namespace {

// A timeout: more than nothing, at most a day.
bool seconds(const std::string& s, unsigned& ms) { return parse_seconds(s, 86400, ms) && ms > 0; }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0, at;
    while ((at = s.find(sep, start)) != std::string::npos) {
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

// False with the error said when an option came before: the last one would
// win without a word otherwise.
bool first_time(bool& seen, const char* scheme, const std::string& option, std::string& error) {
    if (seen) {
        error = std::string(scheme) + ": " + quoted(option) + " given twice";
        return false;
    }
    seen = true;
    return true;
}

// "HOST:PORT" or "[IPV6]:PORT"; with optional_host, "PORT" alone too.
bool host_port(const std::string& s, bool optional_host, unsigned long lo, std::string& host,
               unsigned& port) {
    std::string p;
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        if (close == std::string::npos || close < 2 || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else {
        std::size_t colon = s.find(':');
        if (colon == std::string::npos) {
            if (!optional_host) return false;
            host.clear();
            p = s;
        } else {
            // A bare IPv6 address would make the port ambiguous.
            if (colon == 0 || s.find(':', colon + 1) != std::string::npos) return false;
            host = s.substr(0, colon);
            p = s.substr(colon + 1);
        }
    }
    unsigned long v;
    if (!parse_number(p, lo, 65535, v)) return false;
    port = static_cast<unsigned>(v);
    return host.find_first_of("[]") == std::string::npos;
}

// A file named by an option (cert=FILE): any path but an empty one.
// share or share=one|all, of listen: and unix-listen:; true when o was it
// (with error set when it was bad).
bool share_option(const std::string& o, const char* scheme, bool& seen, endpoint& e,
                  std::string& error) {
    if (o != "share" && o.rfind("share=", 0) != 0) return false;
    if (!first_time(seen, scheme, "share", error)) return true;
    std::string policy = o == "share" ? "one" : o.substr(6);
    if (policy != "one" && policy != "all")
        error = std::string(scheme) + ": bad value for share: " + quoted(policy) + " (one or all)";
    else
        e.share = policy == "one" ? share_policy::one : share_policy::all;
    return true;
}

// mode=OCTAL, of pty: and unix-listen:; true when o was it (with error set
// when it was bad). The digits past the first bad one are not added up.
bool mode_option(const std::string& o, const char* scheme, bool& seen, int& mode,
                 std::string& error) {
    if (o.rfind("mode=", 0) != 0) return false;
    if (!first_time(seen, scheme, "mode", error)) return true;
    const std::string v = o.substr(5);
    int bits = 0;
    bool ok = !v.empty() && v.size() <= 4;
    for (std::size_t k = 0; ok && k < v.size(); ++k) {
        ok = v[k] >= '0' && v[k] <= '7';
        bits = bits * 8 + (v[k] - '0');
    }
    if (ok && bits <= 0777)
        mode = bits;
    else
        error = std::string(scheme) + ": bad value for mode: " + quoted(v) +
                " (octal permission bits, like 660)";
    return true;
}

// What a kind without options has after its first part: nothing.
bool no_options(const std::vector<std::string>& parts, const char* scheme, std::string& error) {
    if (parts.size() <= 1) return true;
    error = std::string(scheme) + ": unknown option " + quoted(parts[1]) + " (it takes none)";
    return false;
}

bool file_option(const std::string& o, const char* scheme, const char* name, bool& seen,
                 std::string& out, std::string& error) {
    std::string prefix = std::string(name) + "=";
    if (o.rfind(prefix, 0) != 0) return false;
    if (!first_time(seen, scheme, name, error)) return true;
    out = o.substr(prefix.size());
    if (out.empty()) error = std::string(scheme) + ": " + name + "= wants a file";
    return true;
}

// The TLS options of tcp: and listen:; true when o was one of them (with
// error set when it was bad).
bool tls_option(const std::string& o, kind k, tls_options& t, bool (&seen)[7], std::string& error) {
    const char* scheme = k == kind::tcp ? "tcp" : "listen";
    if (o == "tls") {
        first_time(seen[0], scheme, o, error);
        t.on = true;
        return true;
    }
    if (file_option(o, scheme, "cert", seen[1], t.cert, error) ||
        file_option(o, scheme, "key", seen[2], t.key, error))
        return true;
    if (k == kind::tcp) {
        if (file_option(o, scheme, "ca", seen[3], t.ca, error) ||
            file_option(o, scheme, "servername", seen[4], t.servername, error))
            return true;
        if (o.rfind("verify=", 0) == 0) {
            if (!first_time(seen[5], scheme, "verify", error)) return true;
            std::string v = o.substr(7);
            if (v == "no" || v == "yes")
                t.verify = v == "yes";
            else
                error = "tcp: bad value for verify: " + quoted(v) + " (yes or no)";
            return true;
        }
        return false;
    }
    return file_option(o, scheme, "clientca", seen[6], t.clientca, error);
}

// What TLS's options need of each other, once all are read.
bool tls_complete(kind k, const tls_options& t, bool (&seen)[7], std::string& error) {
    const char* scheme = k == kind::tcp ? "tcp" : "listen";
    if (!t.on) {
        static const char* const names[] = {"tls",        "cert",   "key",     "ca",
                                            "servername", "verify", "clientca"};
        for (int i = 1; i < 7; ++i)
            if (seen[i]) {
                error = std::string(scheme) + ": " + names[i] + "= wants ,tls";
                return false;
            }
        return true;
    }
    if (k == kind::listen && (t.cert.empty() || t.key.empty())) {
        error = "listen: ,tls wants cert=FILE and key=FILE (the server's certificate and key)";
        return false;
    }
    if (t.cert.empty() != t.key.empty()) {
        error = std::string(scheme) + ": cert= and key= go together";
        return false;
    }
    return true;
}

}  // namespace

bool parse_tcp(const std::string& arg, const std::vector<std::string>&, endpoint& e,
               std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], false, 1, e.host, e.port)) {
        error = "tcp: wants HOST:PORT or [IPV6]:PORT with a port 1-65535, got " + quoted(parts[0]);
        return false;
    }
    bool timeout = false, retry = false;
    bool tls_seen[7] = {};
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (tls_option(o, kind::tcp, e.tls, tls_seen, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("timeout=", 0) == 0) {
            if (!first_time(timeout, "tcp", "timeout", error)) return false;
            if (seconds(o.substr(8), e.timeout_ms)) continue;
            error =
                "tcp: bad value for timeout: " + quoted(o.substr(8)) + " (0.001 to 86400 seconds)";
            return false;
        }
        if (o == "telnet" || o == "rfc2217") {
            if (!first_time(o == "telnet" ? e.telnet : e.rfc2217, "tcp", o, error)) return false;
            continue;
        }
        if (o == "retry" || o.rfind("retry=", 0) == 0) {
            if (!first_time(retry, "tcp", "retry", error)) return false;
            e.retry_ms = 10000;  // the longest wait between attempts, by default
            if (o == "retry" || (parse_seconds(o.substr(6), 3600, e.retry_ms) && e.retry_ms >= 250))
                continue;
            error = "tcp: bad value for retry: " + quoted(o.substr(6)) +
                    " (the longest wait between attempts, 0.25 to 3600 seconds)";
            return false;
        }
        error = "tcp: unknown option " + quoted(o) + known_options(kind::tcp);
        return false;
    }
    if (!tls_complete(kind::tcp, e.tls, tls_seen, error)) return false;
    e.k = kind::tcp;
    return true;
}

bool parse_listen(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                  std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], true, 0, e.host, e.port)) {
        error = "listen: wants [ADDRESS:]PORT with a port 0-65535, got " + quoted(parts[0]);
        return false;
    }
    bool share = false, history = false, max = false, users = false;
    bool tls_seen[7] = {};
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        unsigned long v;
        if (tls_option(o, kind::listen, e.tls, tls_seen, error) ||
            file_option(o, "listen", "users", users, e.users, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o == "telnet" || o == "rfc2217" || o == "keep" || o == "http") {
            bool& flag = o == "telnet"    ? e.telnet
                         : o == "rfc2217" ? e.rfc2217
                         : o == "keep"    ? e.keep
                                          : e.http;
            if (!first_time(flag, "listen", o, error)) return false;
            continue;
        }
        if (share_option(o, "listen", share, e, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("history=", 0) == 0 || o.rfind("max=", 0) == 0) {
            bool is_history = o[0] == 'h';
            if (!first_time(is_history ? history : max, "listen", is_history ? "history" : "max",
                            error))
                return false;
            std::string text = o.substr(is_history ? 8 : 4);
            std::string digits = text;
            unsigned long unit = 1;
            if (is_history && !digits.empty() && (digits.back() == 'k' || digits.back() == 'm')) {
                unit = digits.back() == 'k' ? 1024 : 1024 * 1024;
                digits.pop_back();
            }
            if (is_history ? parse_number(digits, 0, 64 * 1024 * 1024 / unit, v)
                           : parse_number(digits, 1, 100000, v)) {
                if (is_history)
                    e.history = v * unit;
                else
                    e.max_clients = static_cast<unsigned>(v);
                continue;
            }
            error = "listen: bad value for " + std::string(is_history ? "history" : "max") + ": " +
                    quoted(text) +
                    (is_history ? " (bytes, or k or m of them, up to 64m)" : " (1 to 100000)");
            return false;
        }
        error = "listen: unknown option " + quoted(o) + known_options(kind::listen);
        return false;
    }
    if (!tls_complete(kind::listen, e.tls, tls_seen, error)) return false;
    // A password in clear text crosses no network: off loopback, logins
    // want TLS.
    if (!e.users.empty() && !e.tls.on) {
        // Loopback by its address or as localhost: any other name (even one
        // that starts 127.) may point anywhere.
        const std::string& h = e.host;
        bool loopback = web::loopback_host(h.find(':') == std::string::npos ? h : "[" + h + "]");
        if (!loopback) {
            error = "listen: users= on " +
                    std::string(h.empty() ? "every interface" : "a network") +
                    " wants ,tls: passwords would cross it in clear text (or listen on 127.0.0.1)";
            return false;
        }
    }
    // A web terminal is a shared session (one at a time with ,keep), and
    // a keyboard on the line: it listens on loopback unless told where.
    if (e.http && !e.keep && e.share == share_policy::none) e.share = share_policy::one;
    if (e.http && e.host.empty()) e.host = "127.0.0.1";
    if (e.share != share_policy::none) e.keep = true;
    if ((history || max) && e.share == share_policy::none) {
        error = std::string("listen: ") + (history ? "history" : "max") + " wants ,share";
        return false;
    }
    if (e.keep && e.rfc2217) {
        error = "listen: ,rfc2217 serves one client, not ,keep, ,share or ,http";
        return false;
    }
    e.k = kind::listen;
    return true;
}

// Data bits, parity and stop bits, the parity letter in either case (8N1, 7e2).
namespace {

bool dps(const std::string& d, endpoint& e) {
    if (d.size() != 3) return false;
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(d[1])));
    if (d[0] < '5' || d[0] > '8' || parity == '\0' || std::strchr("NEOM", parity) == nullptr ||
        (d[2] != '1' && d[2] != '2'))
        return false;
    e.data_bits = static_cast<char>(d[0] - '0');
    e.parity = parity;
    e.stop_bits = static_cast<char>(d[2] - '0');
    return true;
}

// Which serial options came already.
struct serial_seen {
    bool baud = false, dps = false, flow = false;
};

// One option after the device: a baud rate, DPS, flow=..., dcd.
bool serial_option(const std::string& o, endpoint& e, serial_seen& seen, std::string& error) {
    unsigned long v;
    if (!o.empty() && o[0] >= '0' && o[0] <= '9') {
        endpoint framing;
        if (o.size() == 3 && dps(o, framing)) {
            if (!first_time(seen.dps, "serial", "DPS " + o, error)) return false;
            e.data_bits = framing.data_bits;
            e.parity = framing.parity;
            e.stop_bits = framing.stop_bits;
            return true;
        }
        if (parse_number(o, 1, 0xFFFFFFFFul, v)) {
            if (!first_time(seen.baud, "serial", "baud rate " + o, error)) return false;
            e.baud = static_cast<unsigned>(v);
            return true;
        }
        if (o.size() != 3) {
            error = "serial: bad baud rate " + quoted(o);
            return false;
        }
        // Three characters: more likely a DPS than a rate.
        error = "serial: DPS wants data bits 5-8, parity N/E/O/M, stop bits 1/2 (like 8N1), got " +
                quoted(o);
        return false;
    }
    static const struct {
        const char* name;
        bool endpoint::*flag;
    } kFlags[] = {
        {"dcd", &endpoint::dcd}, {"wait", &endpoint::wait}, {"lowlatency", &endpoint::lowlatency}};
    for (const auto& f : kFlags)
        if (o == f.name) {
            if (e.*f.flag) return first_time(e.*f.flag, "serial", o, error);
            e.*f.flag = true;
            return true;
        }
    static const struct {
        const char* name;
        flow f;
    } kFlows[] = {
        {"flow=none", flow::none}, {"flow=rtscts", flow::rtscts}, {"flow=xonxoff", flow::xonxoff}};
    for (const auto& f : kFlows)
        if (o == f.name) {
            if (!first_time(seen.flow, "serial", "flow", error)) return false;
            e.flow_control = f.f;
            return true;
        }
    error = "serial: unknown option " + quoted(o) + known_options(kind::serial);
    return false;
}

}  // namespace

bool parse_serial(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                  std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (parts[0].empty() || parts[0].size() > 4095) {
        error = "serial: wants DEVICE[,BAUD][,DPS][,flow=...][,dcd][,wait][,lowlatency]";
        return false;
    }
    e.k = kind::serial;
    e.device = parts[0];
    serial_seen seen;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (!serial_option(parts[i], e, seen, error)) return false;
    return true;
}

bool parse_pty(const std::string& arg, const std::vector<std::string>&, endpoint& e,
               std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    e.k = kind::pty;
    e.device = parts[0];
    bool mode = false, group = false, framing = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (mode_option(o, "pty", mode, e.mode, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("group=", 0) == 0) {
            if (!first_time(group, "pty", "group", error)) return false;
            e.group = o.substr(6);
            if (!e.group.empty()) continue;
            error = "pty: group wants a NAME";
            return false;
        }
        if (dps(o, e)) {
            if (!first_time(framing, "pty", "DPS", error)) return false;
            continue;
        }
        error = "pty: unknown option " + quoted(o) + known_options(kind::pty);
        return false;
    }
    return true;
}

bool parse_udp(const std::string& arg, const std::vector<std::string>&, endpoint& e,
               std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], false, 1, e.host, e.port)) {
        error = "udp: wants HOST:PORT with a port 1-65535, got " + quoted(parts[0]);
        return false;
    }
    if (!no_options(parts, "udp", error)) return false;
    e.k = kind::udp;
    return true;
}

bool parse_udp_listen(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                      std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], true, 0, e.host, e.port)) {
        error = "udp-listen: wants [ADDRESS:]PORT with a port 0-65535, got " + quoted(parts[0]);
        return false;
    }
    if (!no_options(parts, "udp-listen", error)) return false;
    e.k = kind::udp_listen;
    return true;
}

namespace {

// The file of a Unix socket: what sockaddr_un holds (with its NUL).
bool socket_path(const char* scheme, const std::string& path, endpoint& e, std::string& error) {
    if (path.empty()) {
        error = std::string(scheme) + ": wants the PATH of a socket";
        return false;
    }
    if (path.size() >= 108) {
        error = std::string(scheme) + ": the path " + quoted(path) +
                " is too long for a socket (at most 107 bytes)";
        return false;
    }
    e.path = path;
    return true;
}

}  // namespace

bool parse_unix(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!socket_path("unix", parts[0], e, error)) return false;
    if (!no_options(parts, "unix", error)) return false;
    e.k = kind::unix_stream;
    return true;
}

bool parse_unix_listen(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                       std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!socket_path("unix-listen", parts[0], e, error)) return false;
    bool share = false, mode = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (o == "keep") {
            if (!first_time(e.keep, "unix-listen", o, error)) return false;
            continue;
        }
        if (share_option(o, "unix-listen", share, e, error) ||
            mode_option(o, "unix-listen", mode, e.mode, error)) {
            if (!error.empty()) return false;
            continue;
        }
        error = "unix-listen: unknown option " + quoted(o) + known_options(kind::unix_listen);
        return false;
    }
    // The owner's alone unless told: whoever connects drives the other side.
    if (!mode) e.mode = 0600;
    if (e.share != share_policy::none) e.keep = true;
    e.k = kind::unix_listen;
    return true;
}

bool parse_console(const std::string& text, const std::vector<std::string>&, endpoint& e,
                   std::string& error) {
    std::vector<std::string> parts = split(text, ',');
    bool imap = false, omap = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "lf" || parts[i] == "pckeys") {
            if (!first_time(parts[i] == "lf" ? e.lf : e.pckeys, "console", parts[i], error))
                return false;
            continue;
        }
        if (parts[i].rfind("imap=", 0) == 0 || parts[i].rfind("omap=", 0) == 0) {
            bool in = parts[i][0] == 'i';
            if (!first_time(in ? imap : omap, "console", in ? "imap" : "omap", error)) return false;
            std::string bad;
            if (charmap::parse(parts[i].substr(5), in ? e.imap : e.omap, bad)) continue;
            error = "console: bad value for " + std::string(in ? "imap" : "omap") +
                    ": no map rule " + quoted(bad) + " (" + charmap::names() + ", joined by +)";
            return false;
        }
        error = "console: unknown option " + quoted(parts[i]) + known_options(kind::console);
        return false;
    }
    if (e.pckeys && (imap || omap)) {
        error = "console: ,pckeys gives keys as the console channel does; maps are the terminal's";
        return false;
    }
    e.k = kind::console;
    return true;
}

bool parse_stdio(const std::string& text, const std::vector<std::string>&, endpoint& e,
                 std::string& error) {
    if (text != "stdio") {
        error = "stdio: takes no options, got " + quoted(text);
        return false;
    }
    e.k = kind::stdio;
    return true;
}

bool parse_socket(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                  std::string& error) {
    unsigned long v;
    // 0 is not a socket number the channel can take: it means "listen".
    if (!parse_number(arg, 1, 65535, v)) {
        error = "socket: wants a socket number 1-65535, got " + quoted(arg);
        return false;
    }
    e.k = kind::socket;
    e.number = static_cast<unsigned>(v);
    return true;
}

bool parse_exec(const std::string& arg, const std::vector<std::string>& rest, endpoint& e,
                std::string& error) {
    if (arg.empty()) {
        error = "exec: wants a command";
        return false;
    }
    e.k = kind::exec;
    e.argv.push_back(arg);
    e.argv.insert(e.argv.end(), rest.begin(), rest.end());
    return true;
}

bool parse_pipe(const std::string& arg, const std::vector<std::string>&, endpoint& e,
                std::string& error) {
    e.k = kind::pipe;
    if (arg.empty()) return true;
    if (!pipe_pair(arg, e.read_fd, e.write_fd)) {
        error = "pipe: wants R,W (two descriptor numbers), got " + quoted(arg);
        return false;
    }
    return true;
}

namespace {

// What the user most likely meant by a text that names no endpoint: a
// device path or a HOST:PORT.
std::string hint(const std::string& text) {
    struct stat st;
    bool device = ::stat(text.c_str(), &st) == 0 && S_ISCHR(st.st_mode);  // a pty's link too
    if (device || text.rfind("/dev/", 0) == 0 || text.rfind("COM", 0) == 0)
        return " (a serial port? try " + quoted("serial:" + text) + ")";
    std::string host;
    unsigned port;
    if (host_port(text, false, 1, host, port))
        return " (a TCP address? try " + quoted("tcp:" + text) + " or " + quoted("listen:" + text) +
               ")";
    return "";
}

}  // namespace

bool parse_number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned long d = static_cast<unsigned long>(c - '0');
        // Ten digits pass an unsigned long of 32 bits (a 32-bit build): a
        // wrapped value could land in range.
        if (v > (ULONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_seconds(const std::string& s, unsigned long max_seconds, unsigned& ms) {
    std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    unsigned long w = 0, f = 0;
    if (!parse_number(whole, 0, max_seconds, w) || frac.size() > 3 ||
        (dot != std::string::npos && !parse_number(frac, 0, 999, f)))
        return false;
    for (std::size_t i = frac.size(); i < 3; ++i) f *= 10;
    if (w == max_seconds && f != 0) return false;
    ms = static_cast<unsigned>(w * 1000 + f);
    return true;
}

bool pipe_pair(const std::string& s, int& r, int& w) {
    std::size_t comma = s.find(',');
    unsigned long a, b;
    if (comma == std::string::npos || !parse_number(s.substr(0, comma), 0, 1 << 20, a) ||
        !parse_number(s.substr(comma + 1), 0, 1 << 20, b))
        return false;
    r = static_cast<int>(a);
    w = static_cast<int>(b);
    return true;
}

bool parse(const std::string& text, const std::vector<std::string>& rest, endpoint& e,
           std::string& error) {
    std::size_t colon = text.find(':');
    std::string scheme = text.substr(0, colon);
    e = endpoint{};
    e.text = text;
    for (const endpoint_kind& k : endpoint_kinds()) {
        if (k.bare) {
            std::string name = k.scheme;
            if (text == name || text.rfind(name + ",", 0) == 0)
                return k.parse(text, rest, e, error);
        } else if (colon != std::string::npos && scheme == k.scheme) {
            return k.parse(text.substr(colon + 1), rest, e, error);
        }
    }
    error = "unknown endpoint " + quoted(text) + hint(text);
    return false;
}

}  // namespace tool
