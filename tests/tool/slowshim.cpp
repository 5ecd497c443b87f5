// Preloaded into the comlink command by the TLS tests: it plays a loaded
// host, where a process loses its core at the worst moments. Each accepted
// TCP connection is handed over SLOWSHIM_MS late (the caller's first bytes
// are there by then), and each write to a TCP socket is followed by the same
// pause (the peer's answer is there before the writer reads again). A TLS
// server's handshake is then through within its first step. Every other call
// goes to the system as it is.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool tcp(int fd) {
    int saved = errno, domain = 0, type = 0;
    socklen_t len = sizeof domain;
    bool yes = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
               (domain == AF_INET || domain == AF_INET6);
    len = sizeof type;
    yes = yes && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    errno = saved;
    return yes;
}

void pause_after(int fd) {
    const char* ms = std::getenv("SLOWSHIM_MS");
    if (!ms || fd < 0 || !tcp(fd)) return;
    int saved = errno;
    long n = std::atol(ms);
    timespec t{n / 1000, (n % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Exported whatever the build's default visibility: the loader must see them.
extern "C" __attribute__((visibility("default"))) int accept4(int fd, sockaddr* sa, socklen_t* len,
                                                              int flags) {
    static auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    int r = real(fd, sa, len, flags);
    pause_after(r);
    return r;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* p, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    ssize_t r = real(fd, p, n);
    if (r > 0) pause_after(fd);
    return r;
}
