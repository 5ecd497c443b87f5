/*
 * Implements the TCP channel's socket calls on POSIX descriptors. A server goes through
 * open_stream, bind_any, listen_one and accept_client, a client through resolve, open_stream and
 * connect_to; both then use recv and send, with the wait functions filling the gaps when a call
 * would block. No state is kept here: each call works on the socket value passed in, and errno is
 * turned into the result codes of sock.h.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../channel/posix.h"
#include "sock.h"

namespace comlink::sock {
namespace {

int fd_of(socket_t s) { return static_cast<int>(s); }

// ip is already in network order, as resolve and accept_client hand it out; only port is
// converted.
sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    return a;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

bool startup() { return true; }

bool resolve(const char* name, std::uint32_t& ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    // The AF_INET hint makes the cast valid. Only the first address found is used.
    ip = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

bool host_name(char* buf, int size) { return gethostname(buf, size) == 0; }

socket_t open_stream() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalid;
    fd = posix::lift_fd(fd);
    return fd < 0 ? kInvalid : static_cast<socket_t>(fd);
}

bool bind_any(socket_t s, std::uint16_t port) {
    int on = 1;
    setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = address(htonl(INADDR_ANY), port);
    return ::bind(fd_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen_one(socket_t s) { return ::listen(fd_of(s), 1) == 0; }

bool connect_to(socket_t s, std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a = address(ip, port);
    if (::connect(fd_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // Calling connect again would fail with EALREADY, so the pending attempt is polled instead.
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for its outcome.
    for (;;) {
        pollfd p{fd_of(s), POLLOUT, 0};
        int r = poll(&p, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
    }
    // Writable only means the attempt has ended; SO_ERROR tells how, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

socket_t accept_client(socket_t listener, std::uint32_t& peer_ip) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd;
    do fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    fd = posix::lift_fd(fd);
    if (fd < 0) return 0;
    // WaitClient returns the number in 16 bits: 70000 would come out as 4464, another descriptor.
    if (fd > 0xFFFF) {  // its number could not be handed out
        ::close(fd);
        return 0;
    }
    peer_ip = a.sin_addr.s_addr;
    return static_cast<socket_t>(fd);
}

void set_nonblocking(socket_t s) {
    int flags = fcntl(fd_of(s), F_GETFL);
    if (flags >= 0) fcntl(fd_of(s), F_SETFL, flags | O_NONBLOCK);
}

void close(socket_t s) { ::close(fd_of(s)); }

long recv(socket_t s, void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(fd_of(s), buf, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return would_block(errno) ? kWouldBlock : kBroken;
    }
}

long send(socket_t s, const void* buf, std::size_t n) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed connection raises SIGPIPE, which by default
        // ends the process; here it becomes EPIPE and so kBroken.
        ssize_t r = ::send(fd_of(s), buf, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return would_block(errno) ? kWouldBlock : kBroken;
    }
}

bool wait_readable(socket_t s, unsigned ms) {
    // Anything but a plain timeout counts as readable, so that the next recv reports an error.
    return posix::wait_fd(fd_of(s), false, static_cast<int>(ms)) != posix::ready::no;
}
void wait_writable(socket_t s, unsigned ms) {
    posix::wait_fd(fd_of(s), true, static_cast<int>(ms));
}

}  // namespace comlink::sock
