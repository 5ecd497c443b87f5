// The telnet filter against any client. The first byte picks the role and
// one of two runs:
//  - raw: the rest, split at varying points, goes in as it is. The filter
//    must not crash or read out of bounds, and never gives more bytes (to
//    the program or back to the peer) than it was given.
//  - scripted: the rest is a script of data bytes and well-formed commands
//    (negotiation, plain commands, subnegotiations). The program must get
//    exactly the data bytes: no command passes through, no data is lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/telnet.h"

using namespace tool::telnet;

namespace {

// Feeds the stream in pieces whose sizes come from `seed`.
void feed(filter& f, const bytes& in, unsigned seed, bytes& program, bytes& peer) {
    std::size_t at = 0;
    while (at < in.size()) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = 1 + (seed >> 16) % 23;
        if (n > in.size() - at) n = in.size() - at;
        f.from_peer(in.data() + at, n, program, peer);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    filter f(data[0] & 1 ? filter::role::client : filter::role::server);
    f.on_sub(OPT_COM_PORT, [](const unsigned char*, std::size_t n, bytes&) {
        if (n > filter::kMaxSub) std::abort();
    });
    bytes start;
    f.start(start);
    unsigned seed = data[1];
    bytes in, want, program, peer;
    if (data[0] & 2) {
        in.assign(data + 2, data + size);
        feed(f, in, seed, program, peer);
        if (program.size() > in.size() || peer.size() > in.size()) std::abort();
        return 0;
    }
    static const unsigned char plain[] = {SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA};
    for (std::size_t i = 2; i < size; ++i) {
        unsigned char op = data[i] % 5;
        unsigned char arg = i + 1 < size ? data[++i] : 0;
        switch (op) {
            case 0:  // a data byte; line ends are another test's matter
                if (arg == '\r') arg = '.';
                filter::to_peer(&arg, 1, in);
                want.push_back(arg);
                break;
            case 1:
                in.push_back(IAC);
                in.push_back(static_cast<unsigned char>(WILL + arg % 4));
                in.push_back(i + 1 < size ? data[++i] : 0);
                break;
            case 2:
                in.push_back(IAC);
                in.push_back(plain[arg % sizeof plain]);
                break;
            case 3: {
                std::size_t n = arg % 8;
                if (n > size - i - 1) n = size - i - 1;
                filter::sub(arg, data + i + 1, n, in);
                i += n;
                break;
            }
            default:
                in.push_back(IAC);
                in.push_back(IAC);
                want.push_back(IAC);
                break;
        }
    }
    feed(f, in, seed, program, peer);
    if (program != want) std::abort();
    return 0;
}
