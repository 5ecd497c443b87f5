// The command's stop flag: set by Ctrl+C and termination, polled by every
// stage that waits.
#pragma once

#include <atomic>

class TCom;

namespace tool {

extern std::atomic<int> stop;

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT into stop, and ignores SIGPIPE
// (a lost peer is seen in the send's result instead).
void catch_signals();

// The channels whose waits a signal ends as well: their Abort is raised with
// stop, so that a send to a peer that reads nothing gives up. Null to forget.
void abort_on_stop(TCom* a, TCom* b = nullptr);

}  // namespace tool
