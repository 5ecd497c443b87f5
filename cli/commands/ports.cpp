#include "commands/ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands/commands.h"
#include "endpoint/endpoint.h"
#include "host/config.h"

namespace tool {
namespace {

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

const char kUsage[] =
    "usage: comlink ports [-v|--all] [--sysfs DIR] [--dev DIR]\n"
    "       comlink ports --network [--json] [--timeout SECONDS]\n"
    "       comlink ports --named\n";

// The names of comlink host's file, as port:NAME takes them: one a line,
// aligned, the description (which may hold spaces) last.
int named_ports() {
    std::string tried;
    const std::string path = host::named_file(tried);
    if (path.empty()) {
        std::fprintf(stderr,
                     "comlink: ports: no host file (COMLINK_HOST_FILE is not set; none at %s)\n",
                     tried.c_str());
        return 1;
    }
    host::config c;
    std::string error;
    if (!host::load(path, c, error)) {
        std::fprintf(stderr, "%s\ncomlink: ports: %s is refused\n", error.c_str(), path.c_str());
        return 1;
    }
    std::size_t w[3] = {0, 0, 0};
    std::vector<std::vector<std::string>> rows;
    for (const host::port_config& p : c.ports) {
        std::string served;
        for (const host::listener_config& l : p.listeners) {
            const char* k = l.kind == host::listener_kind::raw       ? "raw"
                            : l.kind == host::listener_kind::telnet  ? "telnet"
                            : l.kind == host::listener_kind::rfc2217 ? "rfc2217"
                                                                     : "http";
            served += (served.empty() ? "" : ", ") + std::string(k) + " " + l.address;
        }
        rows.push_back({"port:" + p.name, p.device, p.settings(),
                        p.profile() ? "profile" : "served on " + served, p.description});
        for (int i = 0; i < 3; ++i)
            w[i] = std::max(w[i], rows.back()[static_cast<std::size_t>(i)].size());
    }
    for (const auto& r : rows) {
        for (int i = 0; i < 3; ++i)
            std::printf("%-*s  ", static_cast<int>(w[i]), r[static_cast<std::size_t>(i)].c_str());
        std::printf("%s%s%s\n", r[3].c_str(), r[4].empty() ? "" : "  ", r[4].c_str());
    }
    return 0;
}

}  // namespace

void ports_help() {
    std::printf(
        "%s\n"
        "Lists the serial ports of this machine, one a line: device, driver, USB vendor:product\n"
        "id, serial number, description, and the stable /dev/serial/by-id/ name when udev made\n"
        "one. Ports that the driver offers with no hardware behind them (legacy ttyS ports\n"
        "without a UART) are left out unless --all or -v; -v also prints every detail.\n\n"
        "  --sysfs DIR   read DIR instead of /sys (also COMLINK_SYSFS=DIR)\n"
        "  --dev DIR     look for by-id names in DIR/serial/by-id instead of /dev (also\n"
        "                COMLINK_DEV=DIR); devices are named DIR/NAME then\n\n"
        "With --network it lists instead the ports that comlink servers announce on the\n"
        "network (DNS-SD, through avahi-daemon), one a line: name, host, address:port (the\n"
        "one net:NAME connects to), protocols with their ports, description.\n\n"
        "  --json             the same as a JSON array, with every TXT field\n"
        "  --timeout SECONDS  wait at most this long for answers (3); the list comes\n"
        "                     sooner once the daemon has heard them\n"
        "\n"
        "With --named it lists instead the named ports of comlink host's file, as\n"
        "port:NAME takes them: name, device, line settings, and the listeners the host\n"
        "serves it on, or \"profile\" (no listeners: port:NAME opens the device itself).\n"
        "The file is $COMLINK_HOST_FILE, else /etc/comlink/host.yaml, else\n"
        "~/.config/comlink/host.yaml.\n",
        kUsage);
}

int ports_command(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    bool all = false, verbose = false, network = false, json = false;
    unsigned timeout_ms = 3000;
    const char* env_sys = std::getenv("COMLINK_SYSFS");
    const char* env_dev = std::getenv("COMLINK_DEV");
    std::string sys = env_sys && *env_sys ? env_sys : "/sys";
    std::string dev = env_dev && *env_dev ? env_dev : "/dev";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            ports_help();
            return 0;
        }
        if (a == "--named") return named_ports();
        if (a == "-v" || a == "--verbose") {
            verbose = all = true;
        } else if (a == "--all" || a == "-a") {
            all = true;
        } else if (a == "--network" || a == "-n") {
            network = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--timeout" && i + 1 < args.size()) {
            if (!parse_seconds(args[++i], 3600, timeout_ms) || timeout_ms == 0) {
                std::fprintf(stderr, "comlink: ports: bad --timeout '%s' (0.001 to 3600 seconds)\n",
                             args[i].c_str());
                return 2;
            }
        } else if ((a == "--sysfs" || a == "--dev") && i + 1 < args.size()) {
            (a == "--sysfs" ? sys : dev) = args[++i];
        } else {
            std::fprintf(stderr, "comlink: ports: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (json && !network) {
        std::fprintf(stderr, "comlink: ports: --json goes with --network\n%s", kUsage);
        return 2;
    }
    if (network) return network_ports(json, timeout_ms);
    std::vector<port_info> ports;
    std::string error;
    if (!find_ports(sys, dev, ports, error)) {
        std::fprintf(stderr, "comlink: ports: %s\n", error.c_str());
        return 1;
    }
    std::vector<const port_info*> shown;
    for (const port_info& p : ports)
        if (all || p.present) shown.push_back(&p);
    if (verbose) {
        for (const port_info* p : shown) {
            std::printf("%s\n", p->device.c_str());
            std::printf("    driver: %s\n", or_dash(p->driver).c_str());
            std::printf("    description: %s\n", p->description.c_str());
            std::printf("    hardware: %s%s%s\n", or_dash(p->hardware).c_str(),
                        p->bus.empty() ? "" : " on ", p->bus.c_str());
            if (p->usb) {
                std::printf("    usb: %s:%s\n", p->vid.c_str(), p->pid.c_str());
                std::printf("    serial number: %s\n", or_dash(p->serial).c_str());
                std::printf("    manufacturer: %s\n", or_dash(p->manufacturer).c_str());
                std::printf("    product: %s\n", or_dash(p->product).c_str());
                if (!p->interface.empty()) std::printf("    interface: %s\n", p->interface.c_str());
            }
            if (!p->by_id.empty()) std::printf("    by-id: %s\n", p->by_id.c_str());
            if (!p->present) std::printf("    no hardware behind it\n");
        }
        return 0;
    }
    // One line a port, in aligned columns; the description may hold spaces, so
    // it comes after every field that does not.
    std::size_t w[4] = {0, 0, 0, 0};
    std::vector<std::vector<std::string>> rows;
    for (const port_info* p : shown) {
        rows.push_back({p->device, or_dash(p->driver), p->usb ? p->vid + ":" + p->pid : "-",
                        or_dash(p->serial)});
        for (int i = 0; i < 4; ++i) w[i] = std::max(w[i], rows.back()[i].size());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int i = 0; i < 4; ++i)
            std::printf("%-*s  ", static_cast<int>(w[i]),
                        rows[r][static_cast<std::size_t>(i)].c_str());
        std::printf("%s", shown[r]->description.c_str());
        if (!shown[r]->by_id.empty()) std::printf("  %s", shown[r]->by_id.c_str());
        std::printf("\n");
    }
    return 0;
}

}  // namespace tool
