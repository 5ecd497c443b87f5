// The web terminal's protocols: the head of an HTTP/1.1 request, the
// WebSocket opening handshake and WebSocket frames (RFC 6455), as a server
// speaks them. Pure code on bytes: no system call, fuzzed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tool::web {

using bytes = std::vector<unsigned char>;

// ---- HTTP ----

struct request {
    std::string method, target;                                // as sent
    std::string path, query;                                   // the target split at '?'
    std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
    // The first header of that name (names compared without case), or
    // nullptr.
    const std::string* header(const std::string& name) const;
    // True when a comma-separated header holds token (without case).
    bool has_token(const std::string& name, const std::string& token) const;
};

enum class parsed { incomplete, done, bad };

// The longest request head taken; a longer one is bad.
constexpr std::size_t kMaxHead = 8192;

// Parses the head of a request (request line and headers up to the empty
// line) from the first n bytes of p. done: out holds it and used its length;
// bad: why says what is wrong with it.
parsed parse_request(const char* p, std::size_t n, request& out, std::size_t& used,
                     std::string& why);

// True while p[0..n) could still start a request line ("GET /..."): a
// listener that speaks telnet as well tells the two apart by it.
bool may_be_request(const unsigned char* p, std::size_t n);
// True once p[0..n) starts one for sure (a method, a space, a '/').
bool is_request(const unsigned char* p, std::size_t n);

// A response with a body, closing the connection after it.
std::string response(int status, const std::string& reason, const std::string& type,
                     const std::string& body, const std::string& extra_headers = {});

// True when host, a request's Host (a name or an address, then its port if
// any), names loopback itself: an IPv4 address in 127.0.0.0/8 in dotted
// decimal, [::1] or localhost, nothing more. A name that only starts like
// one (127.0.0.1.example) may be pointed anywhere, and at this listener by a
// site that wants its page to reach it.
bool loopback_host(const std::string& host);

// ---- the WebSocket handshake ----

// Checks that req asks for a WebSocket (version 13) and gives the value of
// Sec-WebSocket-Accept for it; false with why (and the status to answer)
// otherwise.
bool upgrade_answer(const request& req, std::string& accept, int& status, std::string& why);

// The 101 response that completes the handshake.
std::string upgrade_response(const std::string& accept);

// ---- WebSocket frames ----

enum opcode : unsigned char {
    op_continuation = 0x0,
    op_text = 0x1,
    op_binary = 0x2,
    op_close = 0x8,
    op_ping = 0x9,
    op_pong = 0xA,
};

// Close codes this side sends.
enum close_code : unsigned short {
    close_normal = 1000,
    close_going_away = 1001,
    close_protocol = 1002,
    close_bad_data = 1007,
    close_policy = 1008,
    close_too_big = 1009,
    close_try_later = 1013,
};

struct message {
    opcode op = op_binary;    // text, binary, close, ping or pong
    bytes data;               // unmasked; for close, the reason
    unsigned short code = 0;  // close: the code sent, 0 for none
};

// Reads a client's frames: unmasks them, joins fragments into messages and
// checks them as a server must (masked, no reserved bits, known opcodes,
// control frames whole and short, sizes within the limits, text and close
// reasons UTF-8). After an error it reads nothing more; error() is the code
// to close with.
class reader {
public:
    reader(std::size_t max_frame, std::size_t max_message)
        : max_frame_(max_frame), max_message_(max_message) {}

    void add(const unsigned char* p, std::size_t n);
    // The next whole message; false when none is complete yet or after an
    // error.
    bool next(message& out);
    // How many bytes wait, read but not yet part of a message.
    std::size_t held() const { return in_.size() - off_ + partial_.size(); }

    unsigned short error() const { return error_; }
    const std::string& why() const { return why_; }

private:
    bool fail(unsigned short code, const char* why);

    std::size_t max_frame_, max_message_;
    bytes in_;
    std::size_t off_ = 0;
    bytes partial_;        // a fragmented message, gathered
    int partial_op_ = -1;  // its opcode; -1: none under way
    unsigned short error_ = 0;
    std::string why_;
};

// The header of an unmasked frame (a server's) with FIN set: at most 10
// bytes into out, returning how many.
std::size_t frame_header(opcode op, std::size_t length, unsigned char out[10]);
// A whole unmasked frame.
void append_frame(opcode op, const unsigned char* p, std::size_t n, bytes& out);
void append_close(unsigned short code, const std::string& reason, bytes& out);

// ---- small pieces ----

bool valid_utf8(const unsigned char* p, std::size_t n);
std::string base64(const unsigned char* p, std::size_t n);
// Decodes padded base64; false when s is not that.
bool unbase64(const std::string& s, bytes& out);
// SHA-1 of p[0..n), 20 bytes.
void sha1(const unsigned char* p, std::size_t n, unsigned char out[20]);
// s as a JSON string, quotes included.
std::string json_string(const std::string& s);

}  // namespace tool::web
