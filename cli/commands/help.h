// The command's help texts.
#pragma once

#include <string>

namespace tool {

// Prints the help of a subcommand ("" for the whole command); returns 0.
int help(const std::string& command);

}  // namespace tool
