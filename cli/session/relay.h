// One session run to its end on a loop of its own: what bridge does.
#pragma once

#include <atomic>

#include "endpoint/side.h"
#include "proto/trafficlog.h"
#include "session/session.h"

namespace tool {

// Runs a session between a and b (session.h tells its rules) until it ends.
// stop (a signal) ends it too: nothing more is read, and what was read goes
// on for a bounded while.
ending relay(side& a, side& b, const std::atomic<int>& stop, traffic_log* log = nullptr,
             int linger_ms = kLingerMs);

}  // namespace tool
