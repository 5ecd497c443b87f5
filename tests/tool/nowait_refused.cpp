// Loaded into the command under test with LD_PRELOAD: preadv2 and pwritev2
// refuse RWF_NOWAIT as kernels do whose pipes do not take it, so that the
// command's other way of reading and writing a blocking pipe without
// waiting (FIONREAD, and the pipe's room) runs in the tests too.
#include <dlfcn.h>
#include <sys/uio.h>

#include <cerrno>

namespace {

using rw_t = ssize_t (*)(int, const struct iovec*, int, off_t, int);

ssize_t call(const char* name, int fd, const struct iovec* v, int n, off_t at, int flags) {
    if (flags & RWF_NOWAIT) {
        errno = EOPNOTSUPP;
        return -1;
    }
    rw_t real = reinterpret_cast<rw_t>(dlsym(RTLD_NEXT, name));
    return real(fd, v, n, at, flags);
}

}  // namespace

// Both names: a build with 64-bit file offsets calls the second.
extern "C" __attribute__((visibility("default"))) ssize_t preadv2(int fd, const struct iovec* v,
                                                                  int n, off_t at, int flags) {
    return call("preadv2", fd, v, n, at, flags);
}
extern "C" __attribute__((visibility("default"))) ssize_t preadv64v2(int fd, const struct iovec* v,
                                                                     int n, off_t at, int flags) {
    return call("preadv64v2", fd, v, n, at, flags);
}
extern "C" __attribute__((visibility("default"))) ssize_t pwritev2(int fd, const struct iovec* v,
                                                                   int n, off_t at, int flags) {
    return call("pwritev2", fd, v, n, at, flags);
}
extern "C" __attribute__((visibility("default"))) ssize_t pwritev64v2(int fd, const struct iovec* v,
                                                                      int n, off_t at, int flags) {
    return call("pwritev64v2", fd, v, n, at, flags);
}
