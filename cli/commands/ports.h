// The `ports` subcommand: the machine's serial ports (line/ports.h).
#pragma once

#include "line/ports.h"

namespace tool {

// The help of the `ports` subcommand (commands.h has the command).
void ports_help();

}  // namespace tool
