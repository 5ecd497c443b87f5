// DNS-SD in a build without Avahi (COMLINK_DNSSD=OFF): nothing is announced
// and nothing found, and each says why once.
#include <cstdio>

#include "os/dnssd.h"

namespace tool {
namespace dnssd {

const char kServiceType[] = "_comlink._tcp";

namespace {
const char kWithout[] = "this comlink was built without DNS-SD (Avahi)";
}

struct announcer::impl {};

announcement announcement_of(const port_entry& p) {
    announcement a;
    a.name = p.name;
    return a;
}

const listener* found::connectable() const { return nullptr; }

announcer::announcer() {
    std::fprintf(stderr, "comlink: %s: the ports are not announced\n", kWithout);
}
announcer::~announcer() = default;
int announcer::publish(const announcement&) { return -1; }
void announcer::withdraw(int) {}
std::string announcer::established(int) const { return {}; }

bool browse(unsigned, std::vector<found>& out, std::string& error, const std::atomic<int>*) {
    out.clear();
    error = kWithout;
    return false;
}

bool resolve(const std::string&, unsigned, found&, std::string& error, const std::atomic<int>*) {
    error = kWithout;
    return false;
}

}  // namespace dnssd
}  // namespace tool
