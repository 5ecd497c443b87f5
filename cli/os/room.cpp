#include "os/room.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tool {

std::size_t socket_room::now(int fd, bool writable) {
    if (reads++ % 64 == 0) {
        socklen_t len = sizeof sndbuf;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) sndbuf = 0;
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) queued = sndbuf;
    // The kernel counts its own overhead in the buffer: half of it is sure to
    // take payload.
    long free = static_cast<long>(sndbuf / 2) - queued;
    if (free < 4096) free = writable ? 4096 : 0;
    return static_cast<std::size_t>(free);
}

std::size_t pipe_room(int fd, int capacity, bool writable) {
    // What the pipe holds, and a page's slack: a pipe is filled by pages, and
    // a page partly read still takes its slot.
    long free = 0;
    int queued = 0;
    if (capacity > 0 && ioctl(fd, FIONREAD, &queued) == 0)
        free = static_cast<long>(capacity) - queued - 4096;
    // A writable pipe takes a page at least.
    if (free < 4096) free = writable ? 4096 : 0;
    return static_cast<std::size_t>(free);
}

}  // namespace tool
