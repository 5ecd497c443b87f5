// comlink ports --network: the ports that comlink servers announce.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/ports.h"
#include "os/dnssd.h"
#include "os/signals.h"
#include "proto/web.h"

namespace tool {
namespace {

using web::json_string;

// A host and port as one address names them, an IPv6 address in brackets.
std::string endpoint_text(const std::string& address, unsigned port) {
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string protocols_text(const dnssd::found& f) {
    std::string s;
    for (const dnssd::listener& l : f.listeners)
        s += (s.empty() ? "" : ",") + l.protocol + ":" + std::to_string(l.port);
    return s;
}

}  // namespace

int network_ports(bool json, unsigned timeout_ms) {
    std::vector<dnssd::found> found;
    std::string error;
    if (!dnssd::browse(timeout_ms, found, error, &stop)) {
        if (stop) return 128 + stop;
        std::fprintf(stderr, "comlink: ports: %s\n", error.c_str());
        return 1;
    }
    if (json) {
        std::printf("[");
        for (std::size_t i = 0; i < found.size(); ++i) {
            const dnssd::found& f = found[i];
            std::printf(
                "%s\n  {\"name\": %s, \"port_name\": %s, \"host\": %s, \"address\": %s, "
                "\"port\": %u, \"description\": %s, \"protocols\": {",
                i ? "," : "", json_string(f.name).c_str(), json_string(f.port_name).c_str(),
                json_string(f.host).c_str(), json_string(f.address).c_str(), f.port,
                json_string(f.description).c_str());
            for (std::size_t j = 0; j < f.listeners.size(); ++j)
                std::printf("%s%s: %u", j ? ", " : "", json_string(f.listeners[j].protocol).c_str(),
                            f.listeners[j].port);
            std::printf("}, \"txt\": {");
            for (std::size_t j = 0; j < f.txt.size(); ++j)
                std::printf("%s%s: %s", j ? ", " : "", json_string(f.txt[j].first).c_str(),
                            json_string(f.txt[j].second).c_str());
            std::printf("}}");
        }
        std::printf("%s]\n", found.empty() ? "" : "\n");
        return 0;
    }
    // Aligned columns; the description may hold spaces, so it comes last.
    std::vector<std::vector<std::string>> rows;
    for (const dnssd::found& f : found)
        rows.push_back({f.name, f.host, endpoint_text(f.address, f.port), protocols_text(f)});
    std::size_t w[4] = {0, 0, 0, 0};
    for (const auto& r : rows)
        for (int i = 0; i < 4; ++i) w[i] = std::max(w[i], r[static_cast<std::size_t>(i)].size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int i = 0; i < 4; ++i)
            std::printf("%-*s  ", static_cast<int>(w[i]),
                        rows[r][static_cast<std::size_t>(i)].c_str());
        std::printf("%s\n", found[r].description.empty() ? "-" : found[r].description.c_str());
    }
    return 0;
}

}  // namespace tool
