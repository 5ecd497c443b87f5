// The serial ports of the machine, as sysfs describes them: the library's
// listing (the one the C interface's comlink_ports gives), for the command.
#pragma once

#include <string>
#include <vector>

namespace tool {

struct port_info {
    std::string name;         // ttyUSB0
    std::string device;       // /dev/ttyUSB0
    std::string driver;       // ftdi_sio, cdc_acm, serial
    std::string description;  // the product, or the UART's type
    std::string bus;          // where the hardware sits: usb, pnp, platform, pci, ...
    std::string hardware;     // the hardware's own path below devices/
    bool usb = false;
    std::string vid, pid, serial, manufacturer, product, interface;
    std::string by_id;    // the stable /dev/serial/by-id/ name, when there is one
    bool present = true;  // false: the driver offers the port but no UART answers behind it
};

// Reads sys (normally /sys) for the ports and dev (normally /dev) for their
// by-id names, through the library's own listing (the one comlink_ports
// gives). Ports come sorted by name, numbers in numeric order. False with a
// message in error when sys holds no tty class.
bool find_ports(const std::string& sys, const std::string& dev, std::vector<port_info>& out,
                std::string& error);

}  // namespace tool
