// A line change of an open port, with the rate in force kept in the class's
// member: the command's changes go through here, the class's own through
// SetParameters, and both through the port layer's one writer.
#include "../internal/comlink_internal.h"

namespace comlink::serial_line {

bool change(TSerial& s, const settings& want, settings& now) {
    if (s.PortHandle == port::kNoPort) return false;
    if (!port::set_line(s.PortHandle, want, false, &now)) return false;
    if (now.baud != 0) s.Baud = now.baud;
    return true;
}

bool current(const TSerial& s, settings& now) {
    return s.PortHandle != port::kNoPort && port::get_line(s.PortHandle, now);
}

}  // namespace comlink::serial_line
