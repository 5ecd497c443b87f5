// A listening TCP socket on an address and port, for listen: and serve:
// the name looked up in a way a signal ends, every address it gives tried in
// turn.
#pragma once

#include <atomic>
#include <string>

namespace tool {

// Binds and listens on host (empty: every IPv4 interface; "::" takes both
// families) and port (0: a free one), with SO_REUSEADDR and close-on-exec,
// non-blocking. The descriptor, or -1 with the reason in cause (the lookup's
// or the system's; "stopped" once stop was set).
int listen_on(const std::string& host, unsigned port, int backlog, const std::atomic<int>& stop,
              std::string& cause);

// A UDP socket bound as listen_on binds, non-blocking and close-on-exec.
int bind_datagram(const std::string& host, unsigned port, const std::atomic<int>& stop,
                  std::string& cause);

// Waits until fd is readable (a caller, a datagram), looking at stop every
// 200 ms: false once stop is set.
bool wait_readable(int fd, const std::atomic<int>& stop);

// A listening socket passed in the systemd way (LISTEN_PID naming this
// process, LISTEN_FDS), or -1 when none was; -2 with a message in error when
// the one passed does not listen. The variables are taken out of the
// environment so that children do not see them.
int passed_listener(std::string& error);

}  // namespace tool
