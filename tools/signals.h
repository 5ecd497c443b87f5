// The command's stop flag: set by Ctrl+C and termination, polled by every
// stage that waits.
#pragma once

#include <atomic>

namespace tool {

extern std::atomic<int> stop;

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT into stop, and ignores SIGPIPE
// (a lost peer is seen in the send's result instead).
void catch_signals();

}  // namespace tool
