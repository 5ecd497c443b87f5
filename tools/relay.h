// The loop that carries bytes between two opened sides, on one thread.
#pragma once

#include <atomic>

#include "opened.h"

namespace tool {

// Moves bytes both ways between two opened sides until a side is lost, ends
// its stream, asks to quit (Ctrl+] on the console), or stop is set.
void relay(opened& a, opened& b, const std::atomic<int>& stop);

}  // namespace tool
