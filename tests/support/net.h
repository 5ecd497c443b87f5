// Plain loopback sockets that tests use as the channel's peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace net {

// The port is given in host order and converted here. Port 0, when bound, lets the system choose a
// free one.
inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on 127.0.0.1 and a free port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The backlog lets clients finish connecting before accept_one is called, so one thread
        // can play both ends.
        listen(fd, 4);
        socklen_t len = sizeof a;
        // This replaces the port 0 asked for with the one the system assigned.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Returns -1 when nobody connects in time. An accepted descriptor is the caller's to close.
    int accept_one(int timeout_ms = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Listener() { close(fd); }
};

// Returns a connected descriptor that the caller closes, or -1 with nothing left open.
inline int connect_to(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads until n bytes arrived, the peer closed, or timeout_ms passed idle.
inline std::vector<unsigned char> read_n(int fd, std::size_t n, int timeout_ms = 5000) {
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts anew for each wait, so a slow but steady peer can take longer in
        // total.
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        // Whatever has arrived is kept, so the result can exceed n: with n at 4 and 6 bytes
        // waiting, it holds 6.
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

inline void write_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        // Without MSG_NOSIGNAL, a send to a peer that has closed could end the test process with
        // SIGPIPE.
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace net
