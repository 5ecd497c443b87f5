// The web terminal's parsers against any client. The first byte picks one
// of three runs:
//  - request: the rest is a request head. The parser must not crash, must
//    say incomplete for every prefix of what it takes whole, and whatever it
//    takes goes through the handshake check and the loopback Host check.
//  - frames: the rest goes to the frame reader split at varying points. It
//    must not crash, never gives more payload than it was given, and reads
//    nothing after an error.
//  - scripted: the rest is a script of well-formed frames (data split into
//    fragments, pings between them), masked as a browser masks them. The
//    reader must give back exactly the messages that were framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/web.h"

using namespace tool::web;

namespace {

void request_run(const uint8_t* p, std::size_t n) {
    const char* text = reinterpret_cast<const char*>(p);
    request r;
    std::size_t used = 0;
    std::string why;
    parsed whole = parse_request(text, n, r, used, why);
    if (whole == parsed::done) {
        if (used > n) std::abort();
        for (std::size_t k = 0; k + 1 < used; ++k) {
            request part;
            std::size_t u;
            if (parse_request(text, k, part, u, why) == parsed::done) std::abort();
        }
        std::string accept;
        int status;
        if (upgrade_answer(r, accept, status, why) && accept.size() != 28) std::abort();
        (void)r.has_token("Connection", "upgrade");
        // A loopback Host is localhost, [::1] or digits and dots from 127.,
        // then a port of digits at most.
        if (const std::string* h = r.header("Host"); h && loopback_host(*h)) {
            std::size_t close = h->find(']');
            std::string name = h->substr(0, h->find(':', close == std::string::npos ? 0 : close));
            std::string port = h->substr(name.size());
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            bool dotted = name.rfind("127.", 0) == 0 &&
                          name.find_first_not_of("0123456789.") == std::string::npos;
            if (name != "localhost" && name != "[::1]" && !dotted) std::abort();
            if (!port.empty() && port.find_first_not_of("0123456789", 1) != std::string::npos)
                std::abort();
        }
    }
    bool may = may_be_request(p, n), is = is_request(p, n);
    if (is && !may) std::abort();
}

void frames_run(const uint8_t* p, std::size_t n) {
    reader rd(4096, 8192);
    std::size_t at = 0, given = 0;
    unsigned seed = n;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        std::size_t k = 1 + (seed >> 16) % 97;
        if (k > n - at) k = n - at;
        rd.add(p + at, k);
        at += k;
        message m;
        while (rd.next(m)) given += m.data.size() + 2;
        if (rd.error() && rd.next(m)) std::abort();
    }
    if (given > n) std::abort();
}

void frame(unsigned char first, const bytes& payload, unsigned char key, bytes& out) {
    out.push_back(first);
    std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<unsigned char>(0x80 | n));
    } else {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    unsigned char mask[4] = {key, static_cast<unsigned char>(key * 7), 0x5a,
                             static_cast<unsigned char>(~key)};
    out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i & 3]);
}

void scripted_run(const uint8_t* p, std::size_t n) {
    // Each step: a length byte and that many bytes of a binary message, sent
    // in fragments of (length % 5 + 1) parts, a ping after its first part.
    bytes wire;
    std::vector<bytes> want;
    std::size_t at = 0;
    while (at < n) {
        std::size_t len = p[at++] * 3u;
        if (len > n - at) len = n - at;
        bytes msg(p + at, p + at + len);
        at += len;
        std::size_t parts = len % 5 + 1, step = len / parts + 1;
        for (std::size_t i = 0, off = 0; i < parts; ++i) {
            std::size_t k = off + step <= len ? step : len - off;
            if (i == parts - 1) k = len - off;
            bool last = i == parts - 1;
            bytes piece(msg.begin() + static_cast<long>(off),
                        msg.begin() + static_cast<long>(off + k));
            frame(static_cast<unsigned char>((last ? 0x80 : 0) | (i ? op_continuation : op_binary)),
                  piece, static_cast<unsigned char>(len + i), wire);
            off += k;
            if (i == 0 && !last) {
                frame(0x80 | op_ping, bytes{'p'}, 3, wire);
                want.push_back(bytes{'p'});
            }
        }
        want.push_back(msg);
    }
    reader rd(1 << 20, 1 << 20);
    std::vector<bytes> got;
    unsigned seed = static_cast<unsigned>(n);
    std::size_t off = 0;
    while (off < wire.size()) {
        seed = seed * 1103515245u + 12345u;
        std::size_t k = 1 + (seed >> 16) % 61;
        if (k > wire.size() - off) k = wire.size() - off;
        rd.add(wire.data() + off, k);
        off += k;
        message m;
        while (rd.next(m)) got.push_back(m.data);
    }
    if (rd.error() || got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
        case 0: request_run(data + 1, size - 1); break;
        case 1: frames_run(data + 1, size - 1); break;
        default: scripted_run(data + 1, size - 1); break;
    }
    return 0;
}
