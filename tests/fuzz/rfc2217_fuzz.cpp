// The COM-PORT server behind the telnet filter, against any client: no input
// may crash it, read out of bounds, hand the port a line it cannot hold, or
// make it answer with anything but whole, escaped subnegotiations. And the
// client against any server: no input may crash it or leave it believing a
// line no server could run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/rfc2217.h"
#include "proto/telnet.h"

using namespace tool;

namespace {

struct checked_port : rfc2217::port {
    unsigned char bits = 0;
    rfc2217::line apply(const rfc2217::line& w) override {
        if (w.baud == 0 || w.data_bits < 5 || w.data_bits > 8) std::abort();
        unsigned p = static_cast<unsigned>(w.parity), s = static_cast<unsigned>(w.stop);
        if (p < 1 || p > 5 || s < 1 || s > 3) std::abort();
        return w;
    }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    void set_break(bool) override {}
    void purge(bool, bool) override {}
    bool modem(unsigned char& b) override {
        b = bits;
        bits = static_cast<unsigned char>(bits * 5 + 17);  // lines that keep changing
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checked_port port;
    rfc2217::server server(port, rfc2217::line{}, "fuzz");
    telnet::filter f;
    f.accept_local(telnet::OPT_COM_PORT, true);
    f.accept_remote(telnet::OPT_COM_PORT, true);
    f.on_sub(telnet::OPT_COM_PORT, [&](const unsigned char* body, std::size_t n,
                                       telnet::bytes& out) { server.on_sub(body, n, out); });
    telnet::bytes program, peer;
    // Raw bytes, and the same bytes framed as one subnegotiation each way.
    f.from_peer(data, size, program, peer);
    telnet::bytes framed;
    telnet::filter::sub(telnet::OPT_COM_PORT, data, size, framed);
    f.from_peer(framed.data(), framed.size(), program, peer);
    server.poll_modem(peer, true);
    server.poll_modem(peer);
    server.line_events(size ? data[0] : 0, peer);
    // Read back as a client would, the answers carry no data byte.
    telnet::filter client(telnet::filter::role::client);
    telnet::bytes data_seen, answers;
    client.from_peer(peer.data(), peer.size(), data_seen, answers);
    if (!data_seen.empty()) std::abort();

    // The client hears the same bytes from a server.
    rfc2217::client c;
    telnet::filter at_client(telnet::filter::role::client);
    at_client.on_sub(telnet::OPT_COM_PORT, [&](const unsigned char* body, std::size_t n,
                                               telnet::bytes&) { c.on_sub(body, n); });
    telnet::bytes asks;
    c.ask(rfc2217::line{}, asks);
    telnet::bytes shown, replies;
    at_client.from_peer(data, size, shown, replies);
    at_client.from_peer(framed.data(), framed.size(), shown, replies);
    const rfc2217::line& l = c.answered();
    unsigned p = static_cast<unsigned>(l.parity), st = static_cast<unsigned>(l.stop);
    if (l.data_bits < 5 || l.data_bits > 8 || p < 1 || p > 5 || st < 1 || st > 3) std::abort();
    return 0;
}
