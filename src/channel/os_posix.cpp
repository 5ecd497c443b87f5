#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os.h"
#include "posix.h"

namespace comlink {

void sleep_ms(unsigned ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace posix {

ready wait_fd(int fd, bool write, int ms) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, ms);
    if (r <= 0) return ready::no;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        if (!write && (p.revents & POLLIN) && !(p.revents & POLLHUP)) return ready::yes;
        sleep_ms(static_cast<unsigned>(ms));
        return ready::hangup;
    }
    return ready::yes;
}

int lift_fd(int fd, bool cloexec) {
    if (fd == 0) {
        int moved = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 1);
        close(fd);
        return moved;
    }
    if (cloexec) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

sigpipe_guard::sigpipe_guard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    // A SIGPIPE can be pending here only if the thread blocked it already;
    // only then must one that was there before be told from ours.
    if (sigismember(&old_, SIGPIPE) == 1) {
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
}

sigpipe_guard::~sigpipe_guard() {
    if (raised_ && !was_pending_) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace posix
}  // namespace comlink
