#include "os/listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/resolve.h"

namespace tool {

namespace {

// A socket of type bound on host and port; listening with backlog unless
// it is a datagram socket.
int bind_on(const std::string& host, unsigned port, int type, int backlog,
            const std::atomic<int>& stop, std::string& cause) {
    addrinfo hints{};
    // All interfaces means IPv4's 0.0.0.0 unless an address says otherwise
    // ("[::]" takes both families).
    hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = resolve(host.empty() ? nullptr : host.c_str(), service.c_str(), hints, &list, stop);
    if (rc != 0) {
        cause = rc == EAI_INTR     ? std::string("stopped")
                : rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                   : std::string(gai_strerror(rc));
        return -1;
    }
    int err = EADDRNOTAVAIL, fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Past a closed connection's TIME_WAIT; on UDP it would let a
        // second listener share the port without a word.
        int one = 1;
        if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, backlog) != 0)) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) cause = std::strerror(err);
    return fd;
}

}  // namespace

int listen_on(const std::string& host, unsigned port, int backlog, const std::atomic<int>& stop,
              std::string& cause) {
    return bind_on(host, port, SOCK_STREAM, backlog, stop, cause);
}

int bind_datagram(const std::string& host, unsigned port, const std::atomic<int>& stop,
                  std::string& cause) {
    return bind_on(host, port, SOCK_DGRAM, 0, stop, cause);
}

namespace {

// A decimal number from 1 to hi, as the variables carry it.
bool whole(const char* s, unsigned long hi, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(s, &end, 10);
    // The first character must be a digit because strtoul also takes leading blanks and a sign:
    // "-1" would wrap to a huge number. errno catches overflow.
    return *s >= '0' && *s <= '9' && *end == '\0' && errno == 0 && out >= 1 && out <= hi;
}

}  // namespace

int passed_listener(std::string& error) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    unsigned long p, n;
    // Variables meant for another process count as none passed, and stay in the environment
    // untouched.
    if (!pid || !fds || !whole(pid, 0x7fffffff, p) || !whole(fds, 64, n) ||
        static_cast<pid_t>(p) != getpid())
        return -1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    const int fd = 3;  // the first passed descriptor
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        error = "the socket passed in (LISTEN_FDS) is not a listening socket (Accept=no wanted)";
        return -2;
    }
    // With n = 3, descriptors 4 and 5 are closed; the limit of 64 above bounds this loop.
    for (int extra = fd + 1; extra < fd + static_cast<int>(n); ++extra) close(extra);
    return fd;
}

bool wait_readable(int fd, const std::atomic<int>& stop) {
    for (;;) {
        if (stop) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) return true;
    }
}

}  // namespace tool
