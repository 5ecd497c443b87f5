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
#include "os/signals.h"

namespace tool {
namespace {

// How long a search waits for the port to answer when ,timeout= does not
// say: mDNS answers come within a second on a quiet link.
constexpr unsigned kSearchMs = 5000;

}  // namespace

// The endpoint keeps the name in host, and the bound on the search (and then
// on the connect) in timeout_ms.
bool parse_net(const std::string& arg, const std::vector<std::string>&, endpoint& e,
               std::string& error) {
    std::size_t comma = arg.find(',');
    std::string name = arg.substr(0, comma);
    if (name.empty() || name.size() > 63) {
        error = "net: wants the NAME of a port on the network (1 to 63 bytes), got " + quoted(name);
        return false;
    }
    bool timeout = false;
    while (comma != std::string::npos) {
        std::size_t next = arg.find(',', comma + 1);
        std::string o = arg.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        if (o.rfind("timeout=", 0) == 0 && !timeout) {
            timeout = true;
            if (parse_seconds(o.substr(8), 86400, e.timeout_ms) && e.timeout_ms > 0) continue;
            error =
                "net: bad value for timeout: " + quoted(o.substr(8)) + " (0.001 to 86400 seconds)";
            return false;
        }
        error = o.rfind("timeout=", 0) == 0
                    ? "net: " + quoted(o) + " given twice"
                    : "net: unknown option " + quoted(o) + known_options(kind::net);
        return false;
    }
    e.k = kind::net;
    e.host = name;
    return true;
}

std::unique_ptr<side> open_net(const endpoint& e, std::string& error) {
    dnssd::found f;
    if (!dnssd::resolve(e.host, e.timeout_ms ? e.timeout_ms : kSearchMs, f, error, &stop)) {
        error = "cannot connect to " + quoted(e.text) + ": " + error;
        return nullptr;
    }
    const dnssd::listener* l = f.connectable();
    if (!l) {
        error = "cannot connect to " + quoted(e.text) + ": '" + f.name + "' on " + f.host +
                " offers no serial connection (only a web terminal)";
        return nullptr;
    }
    endpoint t = e;
    t.k = kind::tcp;
    t.host = f.address;
    t.port = l->port;
    t.rfc2217 = l->protocol == "rfc2217";
    t.telnet = l->protocol == "telnet";
    std::fprintf(stderr, "comlink: %s is '%s' on %s (%s port %u, %s)\n", e.text.c_str(),
                 f.name.c_str(), f.host.c_str(), f.address.c_str(), l->port, l->protocol.c_str());
    return open_tcp(t, error);
}

}  // namespace tool
