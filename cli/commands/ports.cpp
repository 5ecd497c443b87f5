#include "commands/ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/commands.h"
#include "endpoint/endpoint.h"

namespace tool {
namespace {

std::string base(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The first line of a small attribute file, without its end; empty when absent.
std::string attr(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return {};
    char buf[256];
    std::string s;
    if (std::fgets(buf, sizeof buf, f)) s = buf;
    std::fclose(f);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The name a symbolic link points to, last component only: sysfs links such
// as driver and subsystem are named by their target's last component.
std::string link_name(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return base(buf);
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && a[i2] == '0') ++i2;
            while (j2 < b.size() && b[j2] == '0') ++j2;
            std::size_t ie = i2, je = j2;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            if (ie - i2 != je - j2) return ie - i2 < je - j2;
            int c = a.compare(i2, ie - i2, b, j2, je - j2);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The UART types that the serial core reports in a port's type attribute.
std::string uart_name(const std::string& type) {
    static const char* const names[] = {"",       "8250",  "16450",   "16550", "16550A",
                                        "Cirrus", "16650", "16650V2", "16750", "Startech",
                                        "16C950", "16654", "16850",   "RSA",   "NS16550A"};
    char* end = nullptr;
    long t = std::strtol(type.c_str(), &end, 10);
    if (type.empty() || *end != '\0' || t <= 0) return {};
    if (t < static_cast<long>(sizeof names / sizeof names[0]))
        return std::string(names[t]) + " UART";
    return "UART type " + type;
}

// Fills in one port from its class entry; false when it is no port (no
// device behind it: virtual consoles, ptmx, console).
bool describe(const std::string& sys, const std::string& dev, const std::string& name,
              port_info& p) {
    std::string entry = sys + "/class/tty/" + name;
    std::string device = resolved(entry + "/device");
    if (device.empty()) return false;
    std::string devices = resolved(sys + "/devices");
    p.name = name;
    p.device = dev + "/" + name;

    // Ports of the serial core sit on a serial-base bus of their own below the
    // hardware: the driver and bus that tell the user something are above it.
    std::string hw = device;
    while (link_name(hw + "/subsystem") == "serial-base" && parent(hw) != devices &&
           hw.size() > devices.size())
        hw = parent(hw);
    p.driver = link_name(hw + "/driver");
    p.bus = link_name(hw + "/subsystem");
    if (!devices.empty() && hw.compare(0, devices.size() + 1, devices + "/") == 0)
        p.hardware = hw.substr(devices.size() + 1);

    for (std::string d = device; d.size() > devices.size() && d != "/"; d = parent(d)) {
        if (p.interface.empty() && exists(d + "/bInterfaceNumber"))
            p.interface = attr(d + "/interface");
        if (exists(d + "/idVendor") && exists(d + "/idProduct")) {
            p.usb = true;
            p.vid = attr(d + "/idVendor");
            p.pid = attr(d + "/idProduct");
            p.serial = attr(d + "/serial");
            p.manufacturer = attr(d + "/manufacturer");
            p.product = attr(d + "/product");
            break;
        }
    }

    // A legacy port that the driver reserves without a UART reports type 0.
    std::string type = attr(entry + "/type");
    if (!type.empty() && std::strtol(type.c_str(), nullptr, 10) == 0) p.present = false;

    if (p.usb) {
        p.description = !p.product.empty() ? p.product : "USB device " + p.vid + ":" + p.pid;
        if (!p.interface.empty() && p.interface != p.product)
            p.description += " (" + p.interface + ")";
    } else if (!p.present) {
        p.description = "no UART";
    } else {
        p.description = uart_name(type);
        if (p.description.empty()) p.description = attr(hw + "/id");  // a PnP id, say
        if (p.description.empty())
            p.description = p.bus.empty() ? "serial port" : p.bus + " serial port";
    }

    std::string by_id = dev + "/serial/by-id";
    for (const std::string& link : entries(by_id))
        if (link_name(by_id + "/" + link) == name) {
            p.by_id = by_id + "/" + link;
            break;
        }
    return true;
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

const char kUsage[] =
    "usage: comlink ports [-v|--all] [--sysfs DIR] [--dev DIR]\n"
    "       comlink ports --network [--json] [--timeout SECONDS]\n";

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
        "                     sooner once the daemon has heard them\n",
        kUsage);
}

bool find_ports(const std::string& sys, const std::string& dev, std::vector<port_info>& out,
                std::string& error) {
    out.clear();
    std::string cls = sys + "/class/tty";
    DIR* d = ::opendir(cls.c_str());
    if (!d) {
        error = "cannot read " + cls + ": " + std::strerror(errno);
        return false;
    }
    ::closedir(d);
    std::vector<std::string> names = entries(cls);
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& n : names) {
        port_info p;
        if (describe(sys, dev, n, p)) out.push_back(std::move(p));
    }
    return true;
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
