// What the TCP channel asks of the platform's sockets. Socket values are those
// kept in TTcpip::DataSocket and ListenSocket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../channel/result.h"

namespace comlink::sock {

using socket_t = std::uint32_t;
constexpr socket_t kInvalid = 0xFFFFFFFFu;  // a failed socket(), kept as the platform returns it

// Results of recv and send besides a count.
using comlink::kBroken;
using comlink::kWouldBlock;

bool startup();

// The local host's name, zero-terminated if it fits; false on failure.
bool host_name(char* buf, int size);

// Looks a host name up (IPv4 only); false when it does not resolve.
bool resolve(const char* name, std::uint32_t& ip);

// A new TCP socket that is never numbered 0, or kInvalid.
socket_t open_stream();

// Binds to all local interfaces on port (host byte order), letting a server
// restart at once on its port.
bool bind_any(socket_t s, std::uint16_t port);
bool listen_one(socket_t s);

// Connects a blocking socket; waits until the connection is made or refused.
bool connect_to(socket_t s, std::uint32_t ip, std::uint16_t port);

// Takes a waiting client without waiting: its socket, which fits in 16 bits
// and is never 0, and its address; 0 when none was taken.
socket_t accept_client(socket_t listener, std::uint32_t& peer_ip);

void set_nonblocking(socket_t s);
void close(socket_t s);

// A count (0 from recv: the peer closed), kWouldBlock or kBroken.
long recv(socket_t s, void* buf, std::size_t n);
long send(socket_t s, const void* buf, std::size_t n);

// Wait at most ms for the socket to become readable / writable. wait_readable
// answers false when nothing arrived in time.
bool wait_readable(socket_t s, unsigned ms);
void wait_writable(socket_t s, unsigned ms);

}  // namespace comlink::sock
