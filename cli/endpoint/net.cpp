// net:NAME, a port that a comlink server announces on the network (DNS-SD),
// wherever it is served: found by its name, then opened as tcp:HOST:PORT
// would open it, with RFC 2217 when the port offers it (the serial line then
// follows the other side's settings, as with tcp:...,rfc2217), else raw TCP,
// else telnet. The name is looked up when the bridge opens, not before.
#include <cstdio>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "os/dnssd.h"
#include "os/quote.h"
#include "os/signals.h"

namespace tool {
namespace {

// How long a search waits for the port to answer when ,timeout= does not
// say: mDNS answers come within a second on a quiet link.
constexpr unsigned kSearchMs = 5000;

bool parse_net(const std::string& arg, const std::vector<std::string>&, net_options& o,
               std::string& error) {
    std::size_t comma = arg.find(',');
    o.name = arg.substr(0, comma);
    if (o.name.empty() || o.name.size() > 63) {
        error =
            "net: wants the NAME of a port on the network (1 to 63 bytes), got " + quoted(o.name);
        return false;
    }
    bool timeout = false;
    while (comma != std::string::npos) {
        std::size_t next = arg.find(',', comma + 1);
        std::string opt =
            arg.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        if (opt.rfind("timeout=", 0) == 0 && !timeout) {
            timeout = true;
            if (parse_seconds(opt.substr(8), 86400, o.timeout_ms) && o.timeout_ms > 0) continue;
            error = "net: bad value for timeout: " + quoted(opt.substr(8)) +
                    " (0.001 to 86400 seconds)";
            return false;
        }
        error = opt.rfind("timeout=", 0) == 0
                    ? "net: " + quoted(opt) + " given twice"
                    : "net: unknown option " + quoted(opt) + known_options(kind::net);
        return false;
    }
    return true;
}

std::unique_ptr<side> open_net(const endpoint& e, const net_options& o, std::string& error) {
    dnssd::found f;
    if (!dnssd::resolve(o.name, o.timeout_ms ? o.timeout_ms : kSearchMs, f, error, &stop)) {
        error = "cannot connect to " + quoted(e.text) + ": " + error;
        return nullptr;
    }
    const dnssd::listener* l = f.connectable();
    if (!l) {
        error = "cannot connect to " + quoted(e.text) + ": '" + f.name + "' on " + f.host +
                " offers no serial connection (only a web terminal)";
        return nullptr;
    }
    // What tcp: opens, under this endpoint's text for the messages.
    tcp_options t;
    t.peer.host = f.address;
    t.peer.port = l->port;
    t.timeout_ms = o.timeout_ms;
    t.rfc2217 = l->protocol == "rfc2217";
    t.telnet = l->protocol == "telnet";
    endpoint as_tcp;
    as_tcp.text = e.text;
    as_tcp.options = t;
    std::fprintf(stderr, "comlink: %s is '%s' on %s (%s port %u, %s)\n", e.text.c_str(),
                 f.name.c_str(), f.host.c_str(), f.address.c_str(), l->port, l->protocol.c_str());
    return tcp_kind().open(as_tcp, error);
}

}  // namespace

const endpoint_kind& net_kind() {
    static const endpoint_kind row = kind_row<net_options>{
        "net",
        false,
        "net:NAME[,timeout=SECONDS]",
        {"timeout=SECONDS"},
        {"a port that a comlink server announces on the network",
         "(DNS-SD through avahi-daemon; comlink ports --network lists",
         "them), found by its name wherever it is served and connected",
         "as tcp: would: RFC 2217 when the port offers it (as",
         "tcp:...,rfc2217), else raw TCP; timeout bounds the search", "(5 s) and the connect"},
        {"net:lab-uno   net:bench,timeout=2"},
        parse_net,
        open_net};
    return row;
}

}  // namespace tool
