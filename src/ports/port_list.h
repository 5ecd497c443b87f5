// The serial ports of this machine, as the platform describes them: what
// the C interface's comlink_ports and the command's `ports` list. One body
// per platform: sysfs on Linux, SetupAPI on Windows. Internal: neither
// library exports it.
#pragma once

#include <string>
#include <vector>

namespace comlink::ports {

struct port_info {
    std::string name;         // ttyUSB0, COM3
    std::string device;       // /dev/ttyUSB0, COM3: what a serial channel opens
    std::string driver;       // ftdi_sio, cdc_acm, serial
    std::string description;  // the product, the UART's type, Windows' friendly name
    std::string bus;          // where the hardware sits: usb, pnp, platform, pci, ...
    std::string hardware;     // the hardware's own path below devices/, or its hardware id
    bool usb = false;
    std::string vid, pid;  // four hex digits each when usb
    std::string serial, manufacturer, product;
    std::string usb_interface;  // the USB interface's own name, when it has one
    std::string by_id;          // the stable /dev/serial/by-id/ name, when there is one
    bool present = true;        // false: the driver offers the port but no UART answers behind it
};

// The ports of this machine, sorted by name with runs of digits in numeric
// order (ttyS2 before ttyS10, COM2 before COM10). False with a message in
// error when the platform's list cannot be read.
bool find(std::vector<port_info>& out, std::string& error);

// The sysfs body only: the same from the tree at sys (normally /sys) and the
// by-id names below dev (normally /dev), whose devices are then named
// dev/NAME.
bool find_in(const std::string& sys, const std::string& dev, std::vector<port_info>& out,
             std::string& error);

// a < b with runs of digits compared by value.
bool natural_less(const std::string& a, const std::string& b);

}  // namespace comlink::ports
