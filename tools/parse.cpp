// The text form of the endpoints: pure code, no system calls.
#include <cstring>

#include "endpoint.h"

namespace tool {
namespace {

// A decimal number in [lo, hi], the whole text.
bool number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
    // Ten digits suffice for the largest bound used here, 4294967295. Leading zeros count towards
    // the limit, and an empty text is refused because the loop would otherwise read it as 0.
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    // out is written only after this test, so a refused text leaves the caller's value alone.
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

// Reads "R,W", each from 0 to 1048576. "3,4" gives r = 3 and w = 4; "3,4,5" fails because the
// second part, "4,5", is not a number. r and w change only when both parts are good.
bool pipe_pair(const std::string& s, int& r, int& w) {
    std::size_t comma = s.find(',');
    unsigned long a, b;
    if (comma == std::string::npos || !number(s.substr(0, comma), 0, 1 << 20, a) ||
        !number(s.substr(comma + 1), 0, 1 << 20, b))
        return false;
    r = static_cast<int>(a);
    w = static_cast<int>(b);
    return true;
}

bool parse(const std::string& text, const std::vector<std::string>& rest, endpoint& e,
           std::string& error) {
    std::size_t colon = text.find(':');
    std::string scheme = text.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    unsigned long v;
    // Starts from the defaults, so optional parts left out keep them. After a failure e may be
    // partly filled and should not be used.
    e = endpoint{};
    if (text == "console") {
        e.k = kind::console;
        return true;
    }
    if (colon == std::string::npos) {
        error = "unknown endpoint '" + text + "'";
        return false;
    }
    if (scheme == "tcp") {
        // Splits at the last colon, so a host may contain colons itself: "::1:23" gives host "::1"
        // and port 23. A colon at position 0 means an empty host and is refused.
        std::size_t last = arg.rfind(':');
        if (last == std::string::npos || last == 0 || !number(arg.substr(last + 1), 1, 65535, v)) {
            error = "tcp: wants HOST:PORT, got '" + arg + "'";
            return false;
        }
        e.k = kind::tcp;
        e.host = arg.substr(0, last);
        e.port = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "listen") {
        // Unlike tcp:, zero is accepted here, as it asks for any free port.
        if (!number(arg, 0, 65535, v)) {
            error = "listen: wants a port 0-65535, got '" + arg + "'";
            return false;
        }
        e.k = kind::listen;
        e.port = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "socket") {
        if (!number(arg, 1, 65535, v)) {
            error = "socket: wants a socket number 1-65535, got '" + arg + "'";
            return false;
        }
        e.k = kind::socket;
        e.number = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "serial") {
        std::vector<std::string> parts;
        std::size_t start = 0, comma;
        while ((comma = arg.find(',', start)) != std::string::npos) {
            parts.push_back(arg.substr(start, comma - start));
            start = comma + 1;
        }
        // The piece after the last comma, or the whole text without one, so parts[0] exists. A
        // trailing comma adds an empty part, which the checks below refuse.
        parts.push_back(arg.substr(start));
        if (parts[0].empty() || parts[0].size() > 31 || parts.size() > 3) {
            error = "serial: wants DEVICE[,BAUD[,DPS]] with a device name of 1-31 characters";
            return false;
        }
        e.k = kind::serial;
        e.device = parts[0];
        if (parts.size() > 1) {
            if (!number(parts[1], 1, 0xFFFFFFFFul, v)) {
                error = "serial: bad baud rate '" + parts[1] + "'";
                return false;
            }
            e.baud = static_cast<unsigned>(v);
        }
        if (parts.size() > 2) {
            const std::string& d = parts[2];
            // The length test comes first because the others index three characters. strchr also
            // matches the terminating zero of its string, hence the separate test for '\0'.
            if (d.size() != 3 || d[0] < '5' || d[0] > '8' || std::strchr("NEOM", d[1]) == nullptr ||
                d[1] == '\0' || (d[2] != '1' && d[2] != '2')) {
                error =
                    "serial: DPS wants data bits 5-8, parity N/E/O/M, stop bits 1/2 (like 8N1), "
                    "got '" +
                    d + "'";
                return false;
            }
            // The digits become numbers, '8' to 8, while the parity stays a letter.
            e.data_bits = static_cast<char>(d[0] - '0');
            e.parity = d[1];
            e.stop_bits = static_cast<char>(d[2] - '0');
        }
        return true;
    }
    if (scheme == "exec") {
        if (arg.empty()) {
            error = "exec: wants a command";
            return false;
        }
        e.k = kind::exec;
        // The command is kept whole, not split at spaces: a quoted "exec:ls -l" gives the single
        // word "ls -l". Arguments come from rest.
        e.argv.push_back(arg);
        e.argv.insert(e.argv.end(), rest.begin(), rest.end());
        return true;
    }
    if (scheme == "pipe") {
        e.k = kind::pipe;
        // Success with both descriptors left at their defaults.
        if (arg.empty()) return true;
        if (!pipe_pair(arg, e.read_fd, e.write_fd)) {
            error = "pipe: wants R,W (two descriptor numbers), got '" + arg + "'";
            return false;
        }
        return true;
    }
    error = "unknown endpoint '" + text + "'";
    return false;
}

}  // namespace tool
