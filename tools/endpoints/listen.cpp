// listen:PORT: one client, waited for on PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kinds.h"

namespace tool {

// Blocks until a client connects or stop is set; a stopped wait counts as a failure and returns
// null with a message.
std::unique_ptr<opened> open_listen(const endpoint& e, std::string& error,
                                    const std::atomic<int>& stop) {
    auto t = std::make_unique<TTcpip>();
    if (!t->Initialize(static_cast<unsigned short>(e.port), 0)) {
        error = "cannot listen on port " + std::to_string(e.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // With port 0 the system chooses the port, so the number to print comes from the socket.
    getsockname(static_cast<int>(t->ListenSocket), reinterpret_cast<sockaddr*>(&a), &len);
    std::fprintf(stderr, "comlink: listening on 0.0.0.0:%u\n", ntohs(a.sin_port));
    while (t->WaitClient() == 0) {
        if (stop) {
            error = "stopped while waiting for a client";
            return nullptr;
        }
        // Sleeps until a connection is pending, at most 200 ms, so that stop is looked at again in
        // good time.
        pollfd p{static_cast<int>(t->ListenSocket), POLLIN, 0};
        poll(&p, 1, 200);
    }
    std::fprintf(stderr, "comlink: connection from %s\n", t->PeerAddress);
    auto out = std::make_unique<opened>();
    out->poll_fd = out->out_fd = static_cast<int>(t->DataSocket);
    // PeerAddress lives in the channel, so it is read before t is moved away.
    out->name = t->PeerAddress;
    out->link = std::move(t);
    return out;
}

}  // namespace tool
