// The `ports` subcommand: the machine's serial ports (line/ports.h).
#pragma once

#include "line/ports.h"

namespace tool {

// comlink ports --network: every port that comlink servers announce on the
// network (DNS-SD), as aligned lines or as JSON, browsing at most timeout_ms.
// The command's exit status.
int network_ports(bool json, unsigned timeout_ms);

// The help of the `ports` subcommand (commands.h has the command).
void ports_help();

}  // namespace tool
