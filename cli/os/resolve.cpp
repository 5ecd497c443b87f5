#include "os/resolve.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tool {
namespace {

// One lookup, shared by the caller and the thread that makes it: a thread
// left behind by a stopped caller still writes here when it is done.
struct lookup {
    std::string host, port;
    bool any_host = false;
    addrinfo hints{};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* list = nullptr;
};

}  // namespace

int resolve(const char* host, const char* port, const addrinfo& hints, addrinfo** out,
            const std::atomic<int>& stop) {
    auto l = std::make_shared<lookup>();
    l->any_host = host == nullptr;
    if (host) l->host = host;
    l->port = port;
    l->hints = hints;
    std::thread t([l] {
        addrinfo* list = nullptr;
        int rc =
            getaddrinfo(l->any_host ? nullptr : l->host.c_str(), l->port.c_str(), &l->hints, &list);
        std::lock_guard<std::mutex> g(l->m);
        l->rc = rc;
        l->list = list;
        l->done = true;
        l->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(l->m);
    while (!l->done) {
        if (stop) {
            // The thread goes on waiting for its answer; the command ends
            // before long and takes it along.
            g.unlock();
            t.detach();
            return EAI_INTR;
        }
        l->cv.wait_for(g, std::chrono::milliseconds(200));
    }
    g.unlock();
    t.join();
    *out = l->list;
    return l->rc;
}

int pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : 0;
}

int loss_cause(int fd, int call_error) {
    if (int pending = pending_error(fd)) return pending;
    if (call_error && call_error != EAGAIN && call_error != EWOULDBLOCK && call_error != EINTR)
        return call_error;
    return ECONNRESET;
}

std::string address_text(const sockaddr* sa, socklen_t len) {
    // A Unix socket's caller is most often unnamed.
    if (sa->sa_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        std::size_t n =
            len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(un->sun_path, strnlen(un->sun_path, n));
        return path.empty() ? "a local caller" : path;
    }
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
    return std::string(host) + ":" + serv;
}

}  // namespace tool
