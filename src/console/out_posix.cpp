#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "../channel/posix.h"
#include "out.h"

namespace comlink::out {

bool is_char_device() {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

bool adds_cr() {
    termios t;
    if (tcgetattr(STDOUT_FILENO, &t) != 0) return false;
    return (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
}

long write(const void* buf, std::size_t n) {
    for (;;) {
        ssize_t w = posix::write_quiet(STDOUT_FILENO, buf, n);
        // May be fewer than n; write_out in stream.cpp loops for the rest.
        if (w >= 0) return static_cast<long>(w);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking stdout: wait for room
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            // The result is ignored because the repeated write finds room or reports the error
            // itself.
            poll(&p, 1, -1);
            continue;
        }
        return -1;
    }
}

}  // namespace comlink::out
