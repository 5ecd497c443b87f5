// The ports from sysfs: every tty class device with a device behind it,
// described from the attributes of the hardware above it.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_list.h"

namespace comlink::ports {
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
        if (p.usb_interface.empty() && exists(d + "/bInterfaceNumber"))
            p.usb_interface = attr(d + "/interface");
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
        if (!p.usb_interface.empty() && p.usb_interface != p.product)
            p.description += " (" + p.usb_interface + ")";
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

}  // namespace

bool find_in(const std::string& sys, const std::string& dev, std::vector<port_info>& out,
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

bool find(std::vector<port_info>& out, std::string& error) {
    return find_in("/sys", "/dev", out, error);
}

}  // namespace comlink::ports
