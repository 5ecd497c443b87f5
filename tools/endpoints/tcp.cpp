// tcp:HOST:PORT, a client connection, and socket:N, a connected socket
// handed in by its descriptor number.
#include <fcntl.h>

#include "kinds.h"

namespace tool {

// Returns null with a message if the connection fails; the channel is then freed with t.
std::unique_ptr<opened> open_tcp(const endpoint& e, std::string& error) {
    auto t = std::make_unique<TTcpip>();
    // A writable copy, because e is const and the call is given a plain char pointer.
    std::string host = e.host;
    if (!t->ConnectServer(host.data(), static_cast<unsigned short>(e.port))) {
        error = "cannot connect to " + e.host + ":" + std::to_string(e.port);
        return nullptr;
    }
    auto out = std::make_unique<opened>();
    // One socket carries both directions. It is read here because t is null after the move.
    out->poll_fd = out->out_fd = static_cast<int>(t->DataSocket);
    out->link = std::move(t);
    out->name = e.host + ":" + std::to_string(e.port);
    return out;
}

std::unique_ptr<opened> open_socket(const endpoint& e, std::string& error) {
    // Checks that the number is open before a channel is built on it; the descriptor itself was
    // opened by whoever started the command.
    if (fcntl(static_cast<int>(e.number), F_GETFD) < 0) {
        error = "socket " + std::to_string(e.number) + " is not open";
        return nullptr;
    }
    auto t = std::make_unique<TTcpip>();
    t->Initialize(0, static_cast<unsigned short>(e.number));
    auto out = std::make_unique<opened>();
    out->poll_fd = out->out_fd = static_cast<int>(e.number);
    out->link = std::move(t);
    out->name = "socket " + std::to_string(e.number);
    return out;
}

}  // namespace tool
