#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "../channel/posix.h"
#include "ends.h"

namespace comlink::ends {
namespace {

int fd_of(handle h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
handle handle_of(int fd) { return reinterpret_cast<handle>(static_cast<std::intptr_t>(fd)); }

// For each write end that create() made for this process to keep, the read
// end of the same pipe plus 1 (0: none), indexed by the write end. That read
// end is the far end the channel holds for the other process until it closes
// it through close(), so while both are open a write cannot raise SIGPIPE and
// needs no guard, which would cost two system calls per write. A caller that
// closes the far end itself no longer names it as the reader (it sets its
// member to none), and the write is guarded again. Descriptors above the
// table's range are always guarded.
constexpr int kPaired = 1024;
std::atomic<int> paired[kPaired];

void pair_ends(int write_end, int read_end) {
    if (write_end >= 0 && write_end < kPaired)
        paired[write_end].store(read_end + 1, std::memory_order_relaxed);
}

bool reader_held(int write_end, int read_end) {
    return read_end >= 0 && write_end >= 0 && write_end < kPaired &&
           paired[write_end].load(std::memory_order_relaxed) == read_end + 1;
}

}  // namespace

bool create(handle& read_end, handle& write_end, mine ours) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Our own write end never blocks, so that Abort can end a send into a full
    // pipe. The far side's ends keep their default mode: the other process may
    // use them as plain descriptors.
    if (ours == mine::write_end) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pair_ends(fds[1], ours == mine::write_end ? fds[0] : -1);
    read_end = handle_of(fds[0]);
    write_end = handle_of(fds[1]);
    return true;
}

long available(handle h) {
    int n = 0;
    if (ioctl(fd_of(h), FIONREAD, &n) != 0) return -1;
    if (n > 0) return n;
    pollfd p{fd_of(h), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
    return 0;
}

std::size_t read(handle h, void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_of(h), buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        // A descriptor handed in may be non-blocking: wait inside, as a
        // blocking read would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_of(h), POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        return 0;
    }
}

// Through the descriptor as the caller set it up: at its position, in its
// append mode, and in its blocking mode, so a blocking descriptor that was
// handed in may wait here for room, as a synchronous write does.
long write(handle h, const void* buf, std::size_t n, handle reader) {
    int fd = fd_of(h);
    ssize_t w = reader_held(fd, fd_of(reader)) ? posix::write_eintr(fd, buf, n)
                                               : posix::write_quiet(fd, buf, n);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno == EPIPE ? kBroken : kFailed;
}

void wait_writable(handle h, unsigned ms) { posix::wait_fd(fd_of(h), true, static_cast<int>(ms)); }

// Forgets every pairing the descriptor takes part in before it goes: its
// number may come back for anything.
void close(handle h) {
    int fd = fd_of(h);
    pair_ends(fd, -1);
    for (auto& r : paired)
        if (r.load(std::memory_order_relaxed) == fd + 1) r.store(0, std::memory_order_relaxed);
    ::close(fd);
}

}  // namespace comlink::ends
