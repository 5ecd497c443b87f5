// Finding the program a child is to run, before anything waits.
#pragma once

#include <string>

namespace tool {

// 0 when the program can be run as named (a path, or a name found on PATH):
// an executable regular file. Otherwise the reason (ENOENT, EACCES, EISDIR).
int findable(const std::string& program);

}  // namespace tool
