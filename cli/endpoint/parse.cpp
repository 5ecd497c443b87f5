// The text form of the endpoints: the parsers that several kinds share, the
// numbers and words they are made of, and the parse that hands each text to
// its kind's parser (each in its kind's file).
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "endpoint/endpoint.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"

namespace tool {

// Splits at each sep and keeps empty parts: "a,,b" gives "a", "" and "b". The tail is pushed after
// the loop, so the result holds at least one part even for an empty s, and a caller may use
// parts[0] unchecked.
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

// seen belongs to the caller and must start false and outlive the whole option list. The option
// parsers below call this before they store a value, so a repeated option leaves the first value
// in place.
bool first_time(bool& seen, const char* scheme, const std::string& option, std::string& error) {
    if (seen) {
        error = std::string(scheme) + ": " + quoted(option) + " given twice";
        return false;
    }
    seen = true;
    return true;
}

// out is written only when all of s is accepted. The caller picks the lowest port with lo, so
// whether port 0 passes is its choice.
bool host_port(const std::string& s, bool optional_host, unsigned long lo, net_address& out) {
    std::string p, host;
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        // close < 2 refuses "[]:80", and the size test keeps s[close + 1] in range for "[::1]".
        // For "[::1]:80" close is 4, so the host is "::1" and the port text starts at 6.
        if (close == std::string::npos || close < 2 || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else {
        std::size_t colon = s.find(':');
        if (colon == std::string::npos) {
            if (!optional_host) return false;
            p = s;
        } else {
            // A bare IPv6 address would make the port ambiguous.
            if (colon == 0 || s.find(':', colon + 1) != std::string::npos) return false;
            host = s.substr(0, colon);
            p = s.substr(colon + 1);
        }
    }
    unsigned long v;
    // The bracket test catches what the branches above let through, such as "a[b]:80". A port
    // given alone arrives here with host empty and is stored that way.
    if (!parse_number(p, lo, 65535, v) || host.find_first_of("[]") != std::string::npos)
        return false;
    out.host = host;
    out.port = static_cast<unsigned>(v);
    return true;
}

// parts comes from a split, so parts[0] is the argument itself and the first option, if there is
// one, is parts[1].
bool no_options(const std::vector<std::string>& parts, const char* scheme, std::string& error) {
    if (parts.size() <= 1) return true;
    error = std::string(scheme) + ": unknown option " + quoted(parts[1]) + " (it takes none)";
    return false;
}

// The flag doubles as its own "seen" mark, so it must be false before parsing starts. The result
// of first_time is dropped on purpose: a repeat still belongs to this option, and the caller
// learns of it from error.
bool flag_option(const std::string& o, const char* name, bool& flag, const char* scheme,
                 std::string& error) {
    if (o != name) return false;
    first_time(flag, scheme, o, error);
    return true;
}

bool file_option(const std::string& o, const char* scheme, const char* name, bool& seen,
                 std::string& out, std::string& error) {
    std::string prefix = std::string(name) + "=";
    // The prefix includes the "=", so a bare "cert" is not claimed here, and neither is
    // "clientca=x" when name is "ca".
    if (o.rfind(prefix, 0) != 0) return false;
    if (!first_time(seen, scheme, name, error)) return true;
    out = o.substr(prefix.size());
    if (out.empty()) error = std::string(scheme) + ": " + name + "= wants a file";
    return true;
}

// The digits past the first bad one are not added up.
bool mode_option(const std::string& o, const char* scheme, bool& seen, int& mode,
                 std::string& error) {
    if (o.rfind("mode=", 0) != 0) return false;
    if (!first_time(seen, scheme, "mode", error)) return true;
    const std::string v = o.substr(5);
    int bits = 0;
    // Four characters leave space for a leading zero: "0660" and "660" both give 0660. "1777"
    // passes the length test but exceeds 0777 and is refused below.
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

bool dps(const std::string& d, framing& f) {
    if (d.size() != 3) return false;
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(d[1])));
    // strchr also finds the string's terminating NUL, so a NUL parity character would count as a
    // match without its own test.
    if (d[0] < '5' || d[0] > '8' || parity == '\0' || std::strchr("NEOM", parity) == nullptr ||
        (d[2] != '1' && d[2] != '2'))
        return false;
    // The digits are stored as small numbers, not as characters: "7e2" gives 7, 'E' and 2.
    f.data_bits = static_cast<char>(d[0] - '0');
    f.parity = parity;
    f.stop_bits = static_cast<char>(d[2] - '0');
    return true;
}

// Each option has a fixed slot in seen_, and complete() uses the same numbers to index its names,
// so the two must be changed together.
bool tls_parser::option(const std::string& o, tls_options& t, std::string& error) {
    const char* scheme = server_ ? "listen" : "tcp";
    if (o == "tls") {
        first_time(seen_[0], scheme, o, error);
        t.on = true;
        return true;
    }
    if (file_option(o, scheme, "cert", seen_[1], t.cert, error) ||
        file_option(o, scheme, "key", seen_[2], t.key, error))
        return true;
    // A server stops here, so ca=, servername= and verify= are claimed for a client only, and
    // clientca= for a server only.
    if (server_) return file_option(o, scheme, "clientca", seen_[6], t.clientca, error);
    if (file_option(o, scheme, "ca", seen_[3], t.ca, error) ||
        file_option(o, scheme, "servername", seen_[4], t.servername, error))
        return true;
    if (o.rfind("verify=", 0) != 0) return false;
    if (!first_time(seen_[5], scheme, "verify", error)) return true;
    std::string v = o.substr(7);
    if (v == "no" || v == "yes")
        t.verify = v == "yes";
    else
        error = "tcp: bad value for verify: " + quoted(v) + " (yes or no)";
    return true;
}

bool tls_parser::complete(const tls_options& t, std::string& error) const {
    const char* scheme = server_ ? "listen" : "tcp";
    // Options are accepted in any order, so cert= may come before tls; only here, after the last
    // one, is it known whether tls was given. The scan starts at 1 because slot 0 is tls itself,
    // and it reports the first slot set, not the first option written.
    if (!t.on) {
        static const char* const names[] = {"tls",        "cert",   "key",     "ca",
                                            "servername", "verify", "clientca"};
        for (int i = 1; i < 7; ++i)
            if (seen_[i]) {
                error = std::string(scheme) + ": " + names[i] + "= wants ,tls";
                return false;
            }
        return true;
    }
    if (server_ && (t.cert.empty() || t.key.empty())) {
        error = "listen: ,tls wants cert=FILE and key=FILE (the server's certificate and key)";
        return false;
    }
    // For a client both may be absent, but one without the other is refused. A server lacking
    // either has already been turned away above.
    if (t.cert.empty() != t.key.empty()) {
        error = std::string(scheme) + ": cert= and key= go together";
        return false;
    }
    return true;
}

bool sharing_parser::option(const std::string& o, sharing& s, std::string& error) {
    if (flag_option(o, "keep", s.keep, scheme_, error)) return true;
    if (o != "share" && o.rfind("share=", 0) != 0) return false;
    if (!first_time(share_seen_, scheme_, "share", error)) return true;
    // A bare "share" means "one". The six characters skipped otherwise are "share=".
    std::string policy = o == "share" ? "one" : o.substr(6);
    if (policy != "one" && policy != "all")
        error = std::string(scheme_) + ": bad value for share: " + quoted(policy) + " (one or all)";
    else
        s.share = policy == "one" ? share_policy::one : share_policy::all;
    return true;
}

bool line_parser::option(const std::string& o, line_options& l, std::string& error) {
    const std::string scheme = scheme_;
    // Anything that starts with a digit is claimed here, good or bad, so the caller never reports
    // it as an unknown option.
    if (!o.empty() && o[0] >= '0' && o[0] <= '9') {
        framing f;
        unsigned long v;
        // DPS is tried before the rate. "8N1" is framing, while "300" fails as DPS and becomes a
        // rate; "9N1" fails as both and gets the DPS message, and "96x0" gets the baud rate one.
        if (dps(o, f)) {
            // Only the framing part of l is assigned, so a rate or flow setting read earlier
            // survives.
            if (first_time(dps_, scheme_, "DPS " + o, error)) static_cast<framing&>(l) = f;
        } else if (parse_number(o, 1, 0xFFFFFFFFul, v)) {
            if (first_time(baud_, scheme_, "baud rate " + o, error))
                l.baud = static_cast<unsigned>(v);
        } else if (o.size() != 3) {
            error = scheme + ": bad baud rate " + quoted(o);
        } else {
            // Three characters: more likely a DPS than a rate.
            error = scheme +
                    ": DPS wants data bits 5-8, parity N/E/O/M, stop bits 1/2 (like 8N1), got " +
                    quoted(o);
        }
        return true;
    }
    static const struct {
        const char* name;
        flow f;
    } kFlows[] = {
        {"flow=none", flow::none}, {"flow=rtscts", flow::rtscts}, {"flow=xonxoff", flow::xonxoff}};
    // The whole text must match, so flow= with some other value is not claimed and the function
    // returns false.
    for (const auto& f : kFlows)
        if (o == f.name) {
            if (first_time(flow_, scheme_, "flow", error)) l.flow_control = f.f;
            return true;
        }
    return false;
}

// The length is counted in bytes, and a path of 107 is the longest that passes. out is left alone
// on failure.
bool socket_path(const char* scheme, const std::string& path, std::string& out,
                 std::string& error) {
    if (path.empty()) {
        error = std::string(scheme) + ": wants the PATH of a socket";
        return false;
    }
    if (path.size() >= 108) {
        error = std::string(scheme) + ": the path " + quoted(path) +
                " is too long for a socket (at most 107 bytes)";
        return false;
    }
    out = path;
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
    net_address at;
    if (host_port(text, false, 1, at))
        return " (a TCP address? try " + quoted("tcp:" + text) + " or " + quoted("listen:" + text) +
               ")";
    return "";
}

}  // namespace

bool parse_number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
    // Ten characters are enough for 4294967295. Leading zeros count towards the limit, and signs
    // and spaces fail the digit test below.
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

// Works in whole numbers, without floating point. Zero is accepted, so a caller that needs a
// positive time must test for it, and max_seconds times 1000 must fit in an unsigned.
bool parse_seconds(const std::string& s, unsigned long max_seconds, unsigned& ms) {
    std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    unsigned long w = 0, f = 0;
    // Digits are needed on both sides of a dot: ".5" and "2." are refused.
    if (!parse_number(whole, 0, max_seconds, w) || frac.size() > 3 ||
        (dot != std::string::npos && !parse_number(frac, 0, 999, f)))
        return false;
    // Scales the fraction to milliseconds by its written length: "2.5" turns 5 into 500 and gives
    // 2500, while "1.05" turns 5 into 50 and gives 1050.
    for (std::size_t i = frac.size(); i < 3; ++i) f *= 10;
    // whole was only checked up to the maximum itself, so a fraction on top of it would pass the
    // bound.
    if (w == max_seconds && f != 0) return false;
    ms = static_cast<unsigned>(w * 1000 + f);
    return true;
}

bool pipe_pair(const std::string& s, int& r, int& w) {
    std::size_t comma = s.find(',');
    unsigned long a, b;
    // A second comma ends up in the last number and fails there, so "3,4,5" is refused. r and w
    // are set only when both numbers are good.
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
    // Clears whatever the caller's endpoint held before. The text is stored even when parsing then
    // fails.
    e = endpoint{};
    e.text = text;
    // Each kind's parser sets the endpoint's options to its kind's, which
    // gives the endpoint its kind.
    for (const endpoint_kind& k : endpoint_kinds()) {
        // A bare kind is matched by its name alone or followed by a comma, and its parser gets the
        // whole text. The others need the colon and get only what follows it: "net:lab-uno" hands
        // over "lab-uno". The first matching row decides, and its failure is final.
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
