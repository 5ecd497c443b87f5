// serial:DEVICE[,BAUD[,DPS]]: a serial port.
#include <cstdio>

#include "kinds.h"

namespace tool {

std::unique_ptr<opened> open_serial(const endpoint& e, std::string& error) {
    auto s = std::make_unique<TSerial>();
    std::snprintf(s->PortName, sizeof s->PortName, "%s", e.device.c_str());
    if (e.baud) s->Baud = e.baud;
    if (e.data_bits) s->DataBits = static_cast<unsigned short>(e.data_bits);
    if (e.parity) s->Parity = static_cast<unsigned char>(e.parity);
    if (e.stop_bits) s->StopBits = static_cast<unsigned short>(e.stop_bits);
    if (!s->Initialize()) {
        error = "cannot open serial port " + e.device + " (missing, or in use)";
        return nullptr;
    }
    auto out = std::make_unique<opened>();
    out->poll_fd = out->out_fd = fd_of(s->PortHandle);
    out->chunk = 256;  // a slow line drains a large block slowly
    out->link = std::move(s);
    out->name = e.device;
    return out;
}

}  // namespace tool
