// NOT PUBLIC API. The one door through which the comlink command reaches the
// library's internals: a serial line's settings, whose one owner is the
// serial channel's port layer (src/serial/port.h), and the machine's serial
// ports as the C interface's comlink_ports lists them
// (comlink::ports::find_in, src/ports/port_list.h). This header is not
// installed, and nothing here keeps from one release to the next; the
// command's target alone gets its directory, and links the objects behind
// it (the comlink_line objects) rather than the shared library, whose
// exported surface stays the five classes.
#pragma once

#include <cstdint>

#include "../ports/port_list.h"
#include "../serial/port.h"
#include "comlink.h"

namespace comlink::serial_line {

using port::flow;
using port::parity;
using port::stop;
using settings = port::line;

// Changes the line of an open port: what want names, the rest as it is, DTR
// and RTS left as they are. now gets what the port runs with afterwards, as
// the port layer reads it back; its rate is written to s.Baud as well, so
// that the class's member is the rate in force for whoever reads it next.
// False, with nothing changed, when the port is not open or its settings
// cannot be read.
bool change(TSerial& s, const settings& want, settings& now);

// What an open port runs with now; false when it is not open or cannot say.
bool current(const TSerial& s, settings& now);

// What any terminal device runs with, by its handle (on POSIX the
// descriptor itself): a pty's slave, for one.
inline bool current(port::handle h, settings& now) { return port::get_line(h, now); }

// Whether the platform names the rate among its standard ones (termios's
// table on POSIX); the next such rate above or below baud, 0 when none is.
bool standard_rate(std::uint32_t baud);
std::uint32_t next_rate(std::uint32_t baud, bool up);

}  // namespace comlink::serial_line
