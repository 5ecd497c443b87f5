// Any text as the comlink command's endpoints: parsing never crashes, and
// what it accepts is within the bounds the openers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"
#include "endpoint/registry.h"

namespace {

using namespace tool;

// What each kind's options must be for its opener, whatever the text was.
void holds(const tcp_options& t) {
    if (t.peer.port < 1 || t.peer.port > 65535 || t.peer.host.empty()) std::abort();
    if (t.peer.host.find_first_of("[]") != std::string::npos) std::abort();
}
void holds(const listen_options& l) {
    if (l.at.port > 65535 || l.at.host.find_first_of("[]") != std::string::npos) std::abort();
    if (l.share != share_policy::none && !l.keep) std::abort();
    if (l.keep && l.rfc2217) std::abort();
    if (l.history > (64u << 20)) std::abort();
}
void holds(const socket_options& s) {
    if (s.number < 1 || s.number > 65535) std::abort();
}
void holds(const serial_options& s) {
    if (s.device.empty() || s.device.size() > 4095) std::abort();
    if (s.device.find(',') != std::string::npos) std::abort();
    if (s.line.data_bits && (s.line.data_bits < 5 || s.line.data_bits > 8)) std::abort();
}
void holds(const exec_options& x) {
    if (x.argv.empty() || x.argv[0].empty()) std::abort();
}
void holds(const pipe_options& p) {
    if ((p.read_fd < 0) != (p.write_fd < 0)) std::abort();
}
void holds(const pty_options& p) {
    if (p.link.find(',') != std::string::npos || p.mode > 0777) std::abort();
    if (p.dps.data_bits && (p.dps.data_bits < 5 || p.dps.data_bits > 8)) std::abort();
}
void holds(const unix_options& u) {
    if (u.path.empty() || u.path.find(',') != std::string::npos) std::abort();
}
void holds(const unix_listen_options& u) {
    if (u.path.empty() || u.path.find(',') != std::string::npos || u.mode > 0777) std::abort();
    if (u.share != share_policy::none && !u.keep) std::abort();
}
void holds(const udp_options& u) {
    if (u.peer.port < 1 || u.peer.port > 65535 || u.peer.host.empty()) std::abort();
    if (u.peer.host.find_first_of("[]") != std::string::npos) std::abort();
}
void holds(const udp_listen_options& u) {
    if (u.at.port > 65535 || u.at.host.find_first_of("[]") != std::string::npos) std::abort();
}
void holds(const net_options& n) {
    if (n.name.empty() || n.name.size() > 63 || n.name.find(',') != std::string::npos) std::abort();
}
void holds(const named_options& n) {
    if (n.name.empty() || n.name.find(',') != std::string::npos) std::abort();
}
void holds(const console_options&) {}
void holds(const stdio_options&) {}
// Never held: no parser makes it.
void holds(const std::monostate&) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words separated by NUL: the first is the endpoint, the rest follow it.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<std::string> rest(words.begin() + 1, words.end());
    tool::endpoint e;
    std::string error;
    if (!tool::parse(words[0], rest, e, error)) {
        if (error.empty()) std::abort();
        // An endpoint is quoted in messages cut to a line's length.
        if (error.size() > 400) std::abort();
        return 0;
    }
    if (e.text != words[0]) std::abort();
    // The options held are those of the kind whose scheme the text names.
    const tool::endpoint_kind& row = tool::kind_of(e.k());
    const std::string scheme = row.scheme;
    if (row.bare ? words[0].compare(0, scheme.size(), scheme) != 0
                 : words[0].compare(0, scheme.size() + 1, scheme + ":") != 0)
        std::abort();
    std::visit([](const auto& o) { holds(o); }, e.options);
    return 0;
}
