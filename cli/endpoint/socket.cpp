// socket:N, a connected stream socket that the command was handed by its
// descriptor number (as serve hands a caller to a program).
#include <fcntl.h>
#include <sys/socket.h>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"

namespace tool {
namespace {

std::unique_ptr<side> open_socket(const endpoint& e, const socket_options& o, std::string& error) {
    int fd = static_cast<int>(o.number);
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (fcntl(fd, F_GETFD) < 0) {
        error = quoted(e.text) + ": descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        error = quoted(e.text) + ": descriptor " + std::to_string(fd) +
                " is not a connected stream socket";
        return nullptr;
    }
    auto out = std::make_unique<tcp_side>();
    out->adopt(fd);
    out->name = e.text;
    return out;
}

bool parse_socket(const std::string& arg, const args&, socket_options& o, std::string& error) {
    unsigned long v;
    // 0 is not a socket number the channel can take: it means "listen".
    if (!parse_number(arg, 1, 65535, v)) {
        error = "socket: wants a socket number 1-65535, got " + quoted(arg);
        return false;
    }
    o.number = static_cast<unsigned>(v);
    return true;
}

}  // namespace

const endpoint_kind& socket_kind() {
    static const endpoint_kind row =
        kind_row<socket_options>{"socket",
                                 false,
                                 "socket:N",
                                 {},
                                 {"a connected stream socket, by its descriptor number"},
                                 {"socket:3"},
                                 parse_socket,
                                 open_socket};
    return row;
}

}  // namespace tool
