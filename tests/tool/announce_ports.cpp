// Announces ports as a server would, for the network tests: each argument
// NAME=PROTOCOL:PORT[+PROTOCOL:PORT...][=DESCRIPTION] is one port. Prints
// "established INDEX NAME" each time a port's announcement settles under a
// name (again after a rename or a restart of the daemon), and reads lines
// "withdraw INDEX" from stdin; ends at the end of stdin or on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/dnssd.h"

namespace {

// Turns each argument into a port entry, publishes them all through one announcer, then loops
// until stdin ends or a signal sets the flag here. Each turn of the loop first compares every
// announcement's current name with the one last shown, then waits briefly for commands. The
// vectors of ids and shown names run parallel to the arguments, so INDEX is an argument's position
// counted from 0.
volatile sig_atomic_t ended = 0;
void on_term(int) { ended = 1; }

// Splits at the first two '=' only, so a description may hold more. With
// "lab=raw:7001+telnet:7002=Bench" the name is "lab", the listeners are raw 7001 and telnet 7002,
// and the description is "Bench". An empty listener list is refused.
bool port_of(const std::string& arg, tool::dnssd::port_entry& p) {
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    p.name = arg.substr(0, eq);
    std::size_t eq2 = arg.find('=', eq + 1);
    std::string ls = arg.substr(eq + 1, eq2 == std::string::npos ? eq2 : eq2 - eq - 1);
    if (eq2 != std::string::npos) p.description = arg.substr(eq2 + 1);
    std::size_t at = 0;
    while (at < ls.size()) {
        std::size_t plus = ls.find('+', at);
        if (plus == std::string::npos) plus = ls.size();
        std::string one = ls.substr(at, plus - at);
        std::size_t colon = one.find(':');
        if (colon == std::string::npos) return false;
        p.listeners.push_back(
            {one.substr(0, colon), static_cast<unsigned>(std::atoi(one.c_str() + colon + 1))});
        at = plus + 1;
    }
    p.txt = {{"test", "yes"}};
    return !p.listeners.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<tool::dnssd::port_entry> ports;
    for (int i = 1; i < argc; ++i) {
        tool::dnssd::port_entry p;
        if (!port_of(argv[i], p)) {
            std::fprintf(stderr,
                         "usage: announce_ports NAME=PROTO:PORT[+PROTO:PORT]...[=DESC]...\n");
            return 2;
        }
        ports.push_back(p);
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    tool::dnssd::announcer ann;
    std::vector<int> ids;
    std::vector<std::string> shown(ports.size());
    for (const auto& p : ports) ids.push_back(ann.publish(tool::dnssd::announcement_of(p)));
    std::string line;
    while (!ended) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string now = ids[i] < 0 ? std::string() : ann.established(ids[i]);
            if (now != shown[i] && !now.empty())
                std::printf("established %zu %s\n", i, now.c_str());
            // An empty name is stored too, so a port that loses its name and regains the same one
            // is printed again.
            shown[i] = now;
        }
        std::fflush(stdout);
        pollfd in{0, POLLIN, 0};
        // A timeout or a signal both return to the top, where the flag and the names are looked
        // at.
        if (poll(&in, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        // A read may end in mid-line; the rest stays here for the next one.
        line.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = line.find('\n')) != std::string::npos) {
            std::string cmd = line.substr(0, nl);
            line.erase(0, nl + 1);
            if (cmd.rfind("withdraw ", 0) == 0) {
                std::size_t i = static_cast<std::size_t>(std::atoi(cmd.c_str() + 9));
                if (i < ids.size() && ids[i] >= 0) ann.withdraw(ids[i]);
                // The slot is kept, so other ports' indices don't move.
                if (i < ids.size()) ids[i] = -1;
                std::printf("withdrawn %zu\n", i);
            }
        }
    }
    return 0;
}
