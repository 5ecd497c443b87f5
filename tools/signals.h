// The command's stop flag: set by Ctrl+C and termination, polled by every
// stage that waits.
#pragma once

#include <atomic>

namespace tool {

extern std::atomic<int> stop;
// Ctrl+C typed at the terminal since the console side last looked, while
// interrupts_are_data is set: the bytes 3 it stands for.
extern std::atomic<int> interrupts;
extern std::atomic<bool> interrupts_are_data;

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT into stop, and ignores SIGPIPE
// (a lost peer is seen in the send's result instead).
void catch_signals();

}  // namespace tool
