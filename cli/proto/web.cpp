/*
 * Turns bytes from a web client into requests and WebSocket messages, and builds the bytes to
 * answer with. A connection starts in parse_request, whose result upgrade_answer checks; the
 * accept value it computes with sha1 and base64 goes into upgrade_response. From then on the
 * client's bytes go to reader::add, and reader::next is called until it returns false, after which
 * error() tells a failure from a frame still incomplete. Frames to the client are built by
 * append_frame and append_close. Apart from reader, which carries its buffer and any fragmented
 * message between calls, the functions keep no state.
 */
#include "proto/web.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tool::web {
namespace {

// Folds ASCII letters alone, whatever the locale; other bytes are compared as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// For a string of blanks b reaches e and the result is empty.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// A token character of HTTP (header names, methods).
bool tchar(unsigned char c) {
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// RFC 6455 fixes this string. The client computes the same digest from it and gives up the
// connection if the answer differs.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// 1 to 5 digits, at most 65535: the port of a Host.
bool port_text(const std::string& s) {
    // Five digits make at most 99999, so v cannot overflow before the range check.
    if (s.empty() || s.size() > 5) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return v <= 65535;
}

// An IPv4 address as browsers write it: four decimal parts of 0 to 255,
// without leading zeros; first is the first of them.
bool dotted_quad(const std::string& s, unsigned& first) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= s.size() || s[at] != '.') return false;
            ++at;
        }
        std::size_t b = at;
        unsigned v = 0;
        // Takes at most three digits. A fourth is left standing where a dot or the end is
        // expected, so "1270.0.0.1" fails at the next part.
        while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - b < 3)
            v = v * 10 + static_cast<unsigned>(s[at++] - '0');
        // Refuses an empty part, 256 and above, and a zero with digits after it: "0" passes, "01"
        // does not.
        if (at == b || v > 255 || (s[b] == '0' && at - b > 1)) return false;
        if (part == 0) first = v;
    }
    // Text left over after the fourth part makes it a name, as in "127.0.0.1.example".
    return at == s.size();
}

}  // namespace

// The pointer leads into headers and holds as long as the request is not changed.
const std::string* request::header(const std::string& name) const {
    for (const auto& h : headers)
        if (same_text(h.first, name)) return &h.second;
    return nullptr;
}

bool request::has_token(const std::string& name, const std::string& token) const {
    // A list may be spread over several headers of the same name, so the search goes on past the
    // first. For "keep-alive, Upgrade" the pieces are "keep-alive" and, once trimmed, "Upgrade",
    // which matches "upgrade".
    for (const auto& h : headers) {
        if (!same_text(h.first, name)) continue;
        std::size_t b = 0;
        while (b <= h.second.size()) {
            std::size_t e = h.second.find(',', b);
            if (e == std::string::npos) e = h.second.size();
            if (same_text(trimmed(h.second.substr(b, e - b)), token)) return true;
            b = e + 1;
        }
    }
    return false;
}

parsed parse_request(const char* p, std::size_t n, request& out, std::size_t& used,
                     std::string& why) {
    // The head ends at the first empty line (CRLF CRLF, or bare LFs).
    std::size_t end = std::string::npos, body = 0;
    // end is the newline closing the last header line and body the first byte after the empty
    // line. For "GET / HTTP/1.1" followed by CRLF CRLF, the newline at 15 gives end 15 and body
    // 18.
    for (std::size_t i = 0; i < n && i < kMaxHead; ++i) {
        if (p[i] != '\n') continue;
        if (i + 1 < n && p[i + 1] == '\n') {
            end = i;
            body = i + 2;
            break;
        }
        if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') {
            end = i;
            body = i + 3;
            break;
        }
    }
    if (end == std::string::npos) {
        if (n >= kMaxHead) {
            why = "the request head is longer than " + std::to_string(kMaxHead) + " bytes";
            return parsed::bad;
        }
        // out and used are still untouched: the caller gathers more bytes and parses again from
        // the start of the head.
        return parsed::incomplete;
    }
    std::vector<std::string> lines;
    std::size_t b = 0;
    // The bound includes end, so at least one line is stored, if only an empty one, and lines[0]
    // below exists.
    while (b <= end) {
        std::size_t e = b;
        while (e < end && p[e] != '\n') ++e;
        std::size_t len = e - b;
        if (len && p[b + len - 1] == '\r') --len;
        lines.emplace_back(p + b, len);
        b = e + 1;
    }
    out = request{};
    // METHOD SP TARGET SP HTTP/1.x
    const std::string& first = lines[0];
    std::size_t s1 = first.find(' ');
    // The second search is skipped when there is no first space, since s1 + 1 would wrap to 0. All
    // that follows the second space must be the version, so a target containing a space is
    // refused.
    std::size_t s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos || s1 == 0 || s2 == s1 + 1 ||
        (first.compare(s2 + 1, std::string::npos, "HTTP/1.1") != 0 &&
         first.compare(s2 + 1, std::string::npos, "HTTP/1.0") != 0)) {
        why = "not a request line";
        return parsed::bad;
    }
    out.method = first.substr(0, s1);
    out.target = first.substr(s1 + 1, s2 - s1 - 1);
    for (char c : out.method)
        if (!tchar(static_cast<unsigned char>(c))) {
            why = "not a request line";
            return parsed::bad;
        }
    // Bytes from 0x80 up are let through, and percent escapes are not decoded.
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            why = "a control character in the target";
            return parsed::bad;
        }
    // The first '?' splits: "/a?b?c" has path "/a" and query "b?c". Without one, substr up to npos
    // takes the whole target.
    std::size_t q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0) {
            why = "a header line without a name";  // folded lines included
            return parsed::bad;
        }
        // A blank is no token character, so "Host : x" is refused, as is a folded line that starts
        // with a blank and has a colon later.
        for (std::size_t k = 0; k < colon; ++k)
            if (!tchar(static_cast<unsigned char>(l[k]))) {
                why = "a header line without a name";
                return parsed::bad;
            }
        std::string value = trimmed(l.substr(colon + 1));
        // A tab may stand inside a value, but a stray CR may not.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) {
                why = "a control character in a header";
                return parsed::bad;
            }
        out.headers.emplace_back(l.substr(0, colon), value);
    }
    // Bytes from used on are not part of the head and remain for the caller.
    used = body;
    return parsed::done;
}

bool may_be_request(const unsigned char* p, std::size_t n) {
    // A method of capitals, one space, then the target's '/'.
    std::size_t i = 0;
    while (i < n && i < 16 && p[i] >= 'A' && p[i] <= 'Z') ++i;
    // Nothing but capitals so far, or nothing at all: it can still become a request while it is
    // shorter than 16 bytes.
    if (i == n) return i < 16;
    // A telnet command starts with byte 0xFF, which is no capital, so i is 0 and it is ruled out
    // at once.
    if (i == 0 || p[i] != ' ') return false;
    return i + 1 == n || p[i + 1] == '/';
}

bool is_request(const unsigned char* p, std::size_t n) {
    if (!may_be_request(p, n)) return false;
    // may_be_request also accepts a mere beginning, so the '/' itself must have arrived: "GET " is
    // not enough, "GET /" is.
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (p[i] == ' ') return p[i + 1] == '/';
    return false;
}

std::string response(int status, const std::string& reason, const std::string& type,
                     const std::string& body, const std::string& extra_headers) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    r += "Content-Type: " + type + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // Goes in unchanged, so each header line in extra_headers must end with its own CRLF.
    r += extra_headers;
    r += "Connection: close\r\n\r\n";
    r += body;
    return r;
}

bool loopback_host(const std::string& host) {
    // An IPv6 address is in brackets; the port follows the host's last part.
    std::string name = host;
    // The colons inside a bracketed address must not be taken for the port's, so the search starts
    // at the ']': "[::1]:8080" is cut to "[::1]".
    std::size_t end = !name.empty() && name[0] == '[' ? name.find(']') : 0;
    if (end == std::string::npos) return false;
    std::size_t colon = name.find(':', end);
    if (colon != std::string::npos) {
        // A colon with no port after it, or with a second colon in the port, is refused.
        if (!port_text(name.substr(colon + 1))) return false;
        name.resize(colon);
    }
    if (name == "[::1]" || same_text(name, "localhost")) return true;
    unsigned first = 0;
    return dotted_quad(name, first) && first == 127;
}

bool upgrade_answer(const request& req, std::string& accept, int& status, std::string& why) {
    // The answer for a bad key; the other checks set a status of their own before they fail.
    status = 400;
    if (req.method != "GET") {
        status = 405;
        why = "a WebSocket is opened with GET";
        return false;
    }
    if (!req.has_token("Upgrade", "websocket") || !req.has_token("Connection", "upgrade")) {
        status = 426;
        why = "this address speaks WebSocket only";
        return false;
    }
    const std::string* version = req.header("Sec-WebSocket-Version");
    if (!version || *version != "13") {
        status = 426;
        why = "WebSocket version 13 only";
        return false;
    }
    const std::string* key = req.header("Sec-WebSocket-Key");
    bytes raw;
    // The key must decode to 16 bytes, which is 24 characters of padded base64.
    if (!key || !unbase64(*key, raw) || raw.size() != 16) {
        why = "no valid Sec-WebSocket-Key";
        return false;
    }
    // The digest covers the key's text as it was sent, not the 16 decoded bytes. Its 20 bytes
    // become 28 characters in accept.
    std::string joined = *key + kGuid;
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    accept = base64(digest, 20);
    status = 101;
    return true;
}

std::string upgrade_response(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// ---- frames ----

bool reader::fail(unsigned short code, const char* why) {
    // A nonzero error_ makes add() and next() do nothing from here on, so the buffered bytes are
    // dropped. Returning false lets next() return the call directly.
    error_ = code;
    why_ = why;
    in_.clear();
    off_ = 0;
    partial_.clear();
    return false;
}

void reader::add(const unsigned char* p, std::size_t n) {
    if (error_) return;
    if (off_ && off_ == in_.size()) {
        in_.clear();
        off_ = 0;
    }
    in_.insert(in_.end(), p, p + n);
}

bool reader::next(message& out) {
    for (;;) {
        if (error_) return false;
        // Taken anew for each frame, because the last round moved off_ or emptied in_.
        const unsigned char* p = in_.data() + off_;
        std::size_t n = in_.size() - off_;
        // The first two bytes hold the flags, the opcode and the short length, which decide how
        // much more header there is.
        if (n < 2) return false;
        bool fin = (p[0] & 0x80) != 0;
        unsigned op = p[0] & 0x0F;
        if (p[0] & 0x70) return fail(close_protocol, "reserved bits set");
        if (!(p[1] & 0x80)) return fail(close_protocol, "an unmasked frame from a client");
        std::uint64_t len = p[1] & 0x7F;
        std::size_t head = 2;
        // 126 says that the length is in the next two bytes, high byte first: 0x01 0x00 is 256.
        // 127 says the same of the next eight.
        if (len == 126) {
            if (n < 4) return false;
            len = (std::uint64_t{p[2]} << 8) | p[3];
            head = 4;
            if (len < 126) return fail(close_protocol, "a length not in its shortest form");
        } else if (len == 127) {
            if (n < 10) return false;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            head = 10;
            if (len >> 63) return fail(close_protocol, "a length with its top bit set");
            if (len < 65536) return fail(close_protocol, "a length not in its shortest form");
        }
        bool control = (op & 0x8) != 0;
        // Control frames may come between the fragments of a message, so they are checked and
        // delivered without touching partial_ or partial_op_.
        if (control) {
            if (op != op_close && op != op_ping && op != op_pong)
                return fail(close_protocol, "an unknown opcode");
            if (!fin) return fail(close_protocol, "a fragmented control frame");
            if (len > 125) return fail(close_protocol, "a control frame longer than 125 bytes");
        } else {
            if (op != op_continuation && op != op_text && op != op_binary)
                return fail(close_protocol, "an unknown opcode");
            if (op == op_continuation && partial_op_ < 0)
                return fail(close_protocol, "a continuation with no message under way");
            if (op != op_continuation && partial_op_ >= 0)
                return fail(close_protocol, "a new message inside a fragmented one");
            // Both limits are checked from the header alone, so a frame that is too big is refused
            // before its payload is gathered. For an unfragmented message partial_ is empty and
            // adds nothing.
            if (len > max_frame_) return fail(close_too_big, "a frame over the size limit");
            if (partial_.size() + len > max_message_)
                return fail(close_too_big, "a message over the size limit");
        }
        // off_ has not moved, so the next call reads the same header again with more bytes behind
        // it.
        if (n < head + 4 + len) return false;  // the rest of the frame is still to come
        const unsigned char* mask = p + head;
        const unsigned char* data = mask + 4;
        std::size_t size = static_cast<std::size_t>(len);
        bytes payload(size);
        // The four mask bytes repeat over the payload: byte 5 is combined with mask[1].
        for (std::size_t i = 0; i < size; ++i) payload[i] = data[i] ^ mask[i & 3];
        off_ += head + 4 + size;
        if (off_ == in_.size()) {
            in_.clear();
            off_ = 0;
        }
        if (control) {
            out = message{};
            out.op = static_cast<opcode>(op);
            if (op == op_close) {
                // A close frame is either empty, leaving code at 0, or starts with a two-byte
                // code: 0x03 0xE8 is 1000. A single byte is half a code.
                if (size == 1) return fail(close_protocol, "a close frame of one byte");
                if (size >= 2) {
                    out.code = static_cast<unsigned short>((payload[0] << 8) | payload[1]);
                    // Among the refused codes are 1005 and 1006, which RFC 6455 reserves for
                    // reporting a close locally and bars from the wire.
                    bool known = (out.code >= 1000 && out.code <= 1003) ||
                                 (out.code >= 1007 && out.code <= 1011) ||
                                 (out.code >= 3000 && out.code <= 4999);
                    if (!known) return fail(close_protocol, "a close code that may not be sent");
                    if (!valid_utf8(payload.data() + 2, size - 2))
                        return fail(close_bad_data, "a close reason that is not UTF-8");
                    out.data.assign(payload.begin() + 2, payload.end());
                }
            } else {
                out.data = std::move(payload);
            }
            return true;
        }
        // The first frame sets the type of the message; continuations carry opcode 0 and must not
        // overwrite it.
        if (op != op_continuation) partial_op_ = static_cast<int>(op);
        partial_.insert(partial_.end(), payload.begin(), payload.end());
        // A fragment alone is no message, so the loop goes on to the next buffered frame.
        if (!fin) continue;
        out = message{};
        out.op = static_cast<opcode>(partial_op_);
        out.data = std::move(partial_);
        // A vector that was moved from has no promised contents; clearing it gives the next
        // message an empty start.
        partial_.clear();
        partial_op_ = -1;
        // Checked on the joined message, because a character may be split between two fragments.
        if (out.op == op_text && !valid_utf8(out.data.data(), out.data.size()))
            return fail(close_bad_data, "a text message that is not UTF-8");
        return true;
    }
}

std::size_t frame_header(opcode op, std::size_t length, unsigned char out[10]) {
    // 0x80 is the FIN bit, so a text frame starts with 0x81. The top bit of the second byte stays
    // 0 in all three forms: no mask follows.
    out[0] = static_cast<unsigned char>(0x80 | op);
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    // The shortest form that fits has to be used: 300 becomes 126, 0x01, 0x2C and a header of 4
    // bytes.
    if (length < 65536) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    std::uint64_t l = length;
    // High byte first: the shift runs from 56 down to 0.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(l >> (56 - 8 * i));
    return 10;
}

void append_frame(opcode op, const unsigned char* p, std::size_t n, bytes& out) {
    unsigned char h[10];
    std::size_t k = frame_header(op, n, h);
    out.insert(out.end(), h, h + k);
    out.insert(out.end(), p, p + n);
}

void append_close(unsigned short code, const std::string& reason, bytes& out) {
    bytes payload;
    // The code goes first, high byte first: 1002 is 0x03 0xEA. It takes 2 of the 125 bytes, which
    // leaves 123 for the reason.
    payload.push_back(static_cast<unsigned char>(code >> 8));
    payload.push_back(static_cast<unsigned char>(code));
    // A control frame holds 125 bytes: the reason is cut to fit.
    payload.insert(payload.end(), reason.begin(),
                   reason.begin() + static_cast<long>(reason.size() < 123 ? reason.size() : 123));
    append_frame(op_close, payload.data(), payload.size(), out);
}

// ---- small pieces ----

bool valid_utf8(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        // 0xC0 and 0xC1 are left out because they could only start overlong forms. They end in the
        // last branch, as does a continuation byte standing first.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // The character needs more + 1 bytes, so one cut off at the end is invalid. This also
        // keeps the reads below inside the buffer.
        if (n - i <= more) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        // Three bytes fill 24 bits, read out as four groups of 6. The single byte 0x4D gives v =
        // 0x4D0000, indexes 19 and 16, and so "TQ==".
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

bool unbase64(const std::string& s, bytes& out) {
    out.clear();
    if (s.size() % 4) return false;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            // A zero byte would match the end of kAlphabet in strchr, so it is excluded first.
            const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
            // '=' counts as padding in the last two places of the final group; elsewhere it is not
            // in the alphabet and fails below.
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            // After a '=' no other character may follow. On failure out may hold the groups
            // decoded so far.
            if (!at || pad) return false;
            v = (v << 6) | static_cast<unsigned>(at - kAlphabet);
        }
        // Each '=' takes away one byte: "TQ==" gives v = 0x4D0000 and yields 0x4D alone.
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

void sha1(const unsigned char* p, std::size_t n, unsigned char out[20]) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    auto rol = [](std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    bytes m(p, p + n);
    // The padding is a 1 bit, zeros up to 56 past a multiple of 64, then the length in bits as 8
    // bytes. The 60 bytes of a handshake (24 of key, 36 of kGuid) grow to 128, two blocks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    for (std::size_t blk = 0; blk < m.size(); blk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{m[blk + 4 * i]} << 24) |
                   (std::uint32_t{m[blk + 4 * i + 1]} << 16) |
                   (std::uint32_t{m[blk + 4 * i + 2]} << 8) | m[blk + 4 * i + 3];
        // The 16 words of the block are stretched to 80, one for each round below.
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            std::uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        // The result of a block is added to the state before it, which carries the digest from
        // block to block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<unsigned char>(h[i] >> (24 - 8 * k));
}

std::string json_string(const std::string& s) {
    // Bytes past ASCII go as they are only where they are UTF-8: a text
    // frame must be.
    bool utf8 = valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    std::string out = "\"";
    // Read as unsigned char, so that bytes from 0x80 up compare as 128 to 255 and not as negative
    // numbers.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace tool::web
