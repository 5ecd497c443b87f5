// The loop that carries bytes between two opened sides, on one thread.
#pragma once

#include <atomic>

#include "opened.h"
#include "trafficlog.h"

namespace tool {

// Moves bytes both ways between two opened sides until a side is lost, ends
// its stream, asks to quit (Ctrl+] on the console), or stop is set. Every
// chunk that crosses goes to log when there is one ('>' from a to b).
void relay(opened& a, opened& b, const std::atomic<int>& stop, traffic_log* log = nullptr);

}  // namespace tool
