// Name lookup that Ctrl+C and termination can end: a resolver that gets no
// answer waits for its timeouts (seconds, times the servers, times the
// attempts) inside getaddrinfo, which a signal does not cut short. The
// lookup runs on a thread of its own while the caller watches stop.
#pragma once

#include <netdb.h>

#include <atomic>
#include <string>

namespace tool {

// As getaddrinfo, but gives up with EAI_INTR once stop is set.
int resolve(const char* host, const char* port, const addrinfo& hints, addrinfo** out,
            const std::atomic<int>& stop);

// The error a socket holds and no call took yet; 0 when none.
int pending_error(int fd);

// Why a connection was lost: the socket's pending error, or else the error
// of the call that failed (call_error, when it says more than "try again"),
// or else a reset, whose error an earlier read took.
int loss_cause(int fd, int call_error = 0);

// A socket address as "ADDRESS:PORT", an IPv6 address in brackets; a Unix
// socket's as its path ("a local caller" when it has none); "?" when it has
// no numeric form.
std::string address_text(const sockaddr* sa, socklen_t len);

}  // namespace tool
