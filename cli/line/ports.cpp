/*
 * Copies the library's port listing into the command's own port_info records, one for each port
 * and in the order given, so that callers need only line/ports.h and not the library's internal
 * header.
 */
#include "line/ports.h"

#include "comlink_internal.h"

namespace tool {

bool find_ports(const std::string& sys, const std::string& dev, std::vector<port_info>& out,
                std::string& error) {
    // Cleared before the search, so a failed one leaves an empty list, not ports from an earlier
    // call.
    out.clear();
    std::vector<comlink::ports::port_info> found;
    if (!comlink::ports::find_in(sys, dev, found, error)) return false;
    for (comlink::ports::port_info& f : found) {
        port_info p;
        p.name = std::move(f.name);
        p.device = std::move(f.device);
        p.driver = std::move(f.driver);
        p.description = std::move(f.description);
        p.bus = std::move(f.bus);
        p.hardware = std::move(f.hardware);
        p.usb = f.usb;
        p.vid = std::move(f.vid);
        p.pid = std::move(f.pid);
        p.serial = std::move(f.serial);
        p.manufacturer = std::move(f.manufacturer);
        p.product = std::move(f.product);
        p.interface = std::move(f.usb_interface);
        p.by_id = std::move(f.by_id);
        p.present = f.present;
        out.push_back(std::move(p));
    }
    return true;
}

}  // namespace tool
