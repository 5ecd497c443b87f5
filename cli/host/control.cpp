/*
 * Asks a running host one question over its Unix socket. ask_control takes its address from
 * control_address, connects, sends the request as one line and gathers bytes until the host
 * closes. A failure before the request is out leaves the answer empty and the cause in err.
 */
#include "host/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/clock.h"

namespace tool {
namespace host {

bool control_address(const std::string& path, sockaddr_un& sa) {
    sa = sockaddr_un{};
    // The closing zero byte must fit too: with Linux's 108-byte sun_path, a path of 107 characters
    // passes and one of 108 is refused.
    if (path.size() >= sizeof sa.sun_path) return false;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

asked ask_control(const std::string& path, const std::string& request, int limit_ms,
                  std::string& answer, int& err) {
    answer.clear();
    err = 0;
    sockaddr_un sa;
    if (!control_address(path, sa)) return asked::too_long;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (fd >= 0) ::close(fd);
        return asked::unreachable;
    }
    std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        err = errno;
        ::close(fd);
        return asked::unsent;
    }
    asked result = asked::answered;
    // One deadline covers the whole answer: each poll gets what is left of it, so a host that
    // sends in small pieces does not stretch the limit.
    long long until = now_ms() + limit_ms;
    for (;;) {
        long long left = until - now_ms();
        pollfd p{fd, POLLIN, 0};
        int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = asked::timed_out;
            break;
        }
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        answer.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return result;
}

}  // namespace host
}  // namespace tool
