#pragma once

#include <atomic>

#include "endpoint.h"

namespace tool {

// Moves bytes both ways until a side is lost, ends its stream, or stop is
// set; with the console as a side, Ctrl+] also ends it.
void bridge(opened& a, opened& b, std::atomic<int>& stop);

}  // namespace tool
