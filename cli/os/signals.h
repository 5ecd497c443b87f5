// The command's stop flag: set by Ctrl+C and termination, polled by every
// stage that waits.
#pragma once

#include <atomic>

class TCom;

namespace tool {

// The number of the signal that ends the command, 0 while none came. The
// command exits with 128 + it, as a shell reports a command a signal ended.
extern std::atomic<int> stop;

// How long what was already read may take to go on once a signal came,
// before every send gives up.
constexpr int kStopDrainMs = 1000;

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT into stop, and ignores SIGPIPE
// (a lost peer is seen in the send's result instead).
void catch_signals();

// For a thread that waits on descriptors rather than polling stop: a
// descriptor that turns readable with each signal caught, and with each
// child that ends (SIGCHLD is caught from here on); it yields the signals'
// numbers, a byte each. -1 with errno when no pipe can be made.
int signal_pipe();

// The channels whose waits a signal ends as well: their Abort is raised
// kStopDrainMs after the first signal (at once on a second one), so that a
// send to a peer that reads nothing gives up. Null to forget.
void abort_on_stop(TCom* a, TCom* b = nullptr);

// True once the channels' sends were told to give up.
bool stop_is_hard();

}  // namespace tool
