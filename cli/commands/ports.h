// The serial ports of the machine: the listing is the library's own (the
// one the C interface's comlink_ports gives), read from the sysfs tree the
// command is pointed at.
#pragma once

#include "port_list.h"

namespace tool {

using ports::port_info;

// The help of the `ports` subcommand (commands.h has the command).
void ports_help();

}  // namespace tool
