#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

ssize_t write_eintr(int fd, const void* buf, std::size_t n) {
    for (;;) {
        ssize_t w = ::write(fd, buf, n);
        if (w >= 0 || errno != EINTR) return w;
    }
}

namespace {

// An ignored SIGPIPE is discarded when it is raised, so the write needs no
// guard. The disposition is read afresh for every such write, since the
// program may change it at any time.
bool sigpipe_ignored() {
    struct sigaction sa;
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 &&
           sa.sa_handler == SIG_IGN;
}

// Whether SIGPIPE was ignored when last looked at. It only chooses which
// check comes first, so that each write costs one extra call where the
// program ignores SIGPIPE and two (the guard's) where it does not; a
// guarded write looks again now and then, to notice a change to ignoring.
std::atomic<bool> ignored_hint{false};
std::atomic<unsigned> guarded_writes{0};

}  // namespace

ssize_t write_quiet(int fd, const void* buf, std::size_t n) {
    if (ignored_hint.load(std::memory_order_relaxed)) {
        if (sigpipe_ignored()) return write_eintr(fd, buf, n);
        ignored_hint.store(false, std::memory_order_relaxed);
    } else if (guarded_writes.fetch_add(1, std::memory_order_relaxed) % 256 == 0 &&
               sigpipe_ignored()) {
        ignored_hint.store(true, std::memory_order_relaxed);
        return write_eintr(fd, buf, n);
    }
    ssize_t w;
    int e;
    {
        sigpipe_guard guard;
        w = write_eintr(fd, buf, n);
        e = errno;
        if (w < 0 && e == EPIPE) guard.raised();
    }
    errno = e;
    return w;
}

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

int lift_fd(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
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
