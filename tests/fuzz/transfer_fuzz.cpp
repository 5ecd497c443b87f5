// The file transfer receivers (XMODEM, YMODEM, ZMODEM) against any sender.
// The first byte picks the protocol and one of two runs:
//  - raw: the rest comes in pieces, with time passing between them. The
//    receiver must not crash, never writes more than it was given, and
//    ends within its time limits.
//  - sender: a real sender of the same protocol sends the rest as a file,
//    and the line between them changes bytes where the input says. Once the
//    receiver says the file came whole, it is the file (CRC-checked
//    protocols: a checksum may be fooled, a CRC here is not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/transfer.h"

using namespace tool::transfer;

namespace {

struct capture : sink {
    std::string data;
    std::size_t files = 0;
    bool begin(const std::string&, long long, std::string&) override {
        data.clear();
        ++files;
        return true;
    }
    bool write(const unsigned char* p, std::size_t n, std::string&) override {
        data.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    bool end(bool, std::string&) override { return true; }
};

struct one_file : source {
    std::string d;
    std::size_t count() const override { return 1; }
    std::string name(std::size_t) const override { return "f"; }
    unsigned long long size(std::size_t) const override { return d.size(); }
    long read(std::size_t, unsigned long long off, unsigned char* p, std::size_t n,
              std::string&) override {
        std::size_t k = d.size() - off < n ? static_cast<std::size_t>(d.size() - off) : n;
        std::memcpy(p, d.data() + off, k);
        return static_cast<long>(k);
    }
};

const protocol kProtocols[] = {protocol::xmodem, protocol::xmodem1k, protocol::ymodem,
                               protocol::zmodem};

void raw_run(protocol p, const uint8_t* data, std::size_t size) {
    capture c;
    auto rx = make_receiver(p, c);
    long long now = 0;
    std::string out;
    std::size_t at = 0;
    bool going = true;
    while (going && at < size) {
        std::size_t n = 1 + data[at] % 200;
        ++at;
        if (n > size - at) n = size - at;
        rx->input(data + at, n);
        at += n;
        going = rx->step(now, out);
        now += at < size ? data[at - 1] * 20 : 0;
    }
    // Nothing more comes: it ends by its own limits.
    for (int i = 0; going && i < 1000; ++i) going = rx->step(now += 1000, out);
    if (going) std::abort();
    if (c.data.size() > size) std::abort();
}

void sender_run(protocol p, const uint8_t* data, std::size_t size) {
    // The first half is the file; the second says which bytes the line
    // changes (a byte's position, then what it is xored with).
    one_file f;
    f.d.assign(reinterpret_cast<const char*>(data), size / 2);
    if (f.d.empty()) return;
    const uint8_t* hurt = data + size / 2;
    std::size_t hurts = (size - size / 2) / 2, next_hurt = 0;
    capture c;
    auto tx = make_sender(p, f);
    auto rx = make_receiver(p, c);
    long long now = 0;
    std::size_t crossed = 0, last_hurt = 0;
    bool hurt_any = false;
    const std::size_t kBlockSpan = 1100;  // past a 1K block with its header and check
    bool a = true, b = true;
    for (int i = 0; i < 100000 && (a || b); ++i) {
        std::string x, y;
        if (a) a = tx->step(now, x);
        if (b) b = rx->step(now, y);
        for (char& ch : x) {
            // One byte at most in any block's length: a check of 16 bits
            // (or XMODEM's sum) finds every such change, where several
            // chosen together can be made to pass it, as no line chooses.
            if (next_hurt < hurts && crossed % 997 == hurt[2 * next_hurt] % 997 &&
                (!hurt_any || crossed - last_hurt >= kBlockSpan)) {
                ch = static_cast<char>(ch ^ (hurt[2 * next_hurt + 1] | 1));
                ++next_hurt;
                hurt_any = true;
                last_hurt = crossed;
            }
            ++crossed;
        }
        if (!x.empty()) rx->input(reinterpret_cast<const unsigned char*>(x.data()), x.size());
        if (!y.empty()) tx->input(reinterpret_cast<const unsigned char*>(y.data()), y.size());
        now += x.empty() && y.empty() ? 500 : 1;
    }
    if (a || b) std::abort();  // both end, one way or the other
    if (rx->ok() && p != protocol::xmodem) {
        std::string got = c.data;
        if (p != protocol::ymodem && p != protocol::zmodem)
            got.resize(got.size() < f.d.size() ? got.size() : f.d.size());
        if (got != f.d) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    protocol p = kProtocols[data[0] % 4];
    if ((data[0] / 4) % 2)
        sender_run(p, data + 1, size - 1);
    else
        raw_run(p, data + 1, size - 1);
    return 0;
}
