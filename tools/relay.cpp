#include "relay.h"

#include <poll.h>

namespace tool {
namespace {

bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

// Bytes read from one side and not yet sent to the other.
struct direction {
    direction(opened& s, opened& d, traffic_log* l, char t)
        : src(s),
          dst(d),
          from_console(dynamic_cast<TStdio*>(s.link.get()) != nullptr),
          log(l),
          tag(t) {}
    opened& src;
    opened& dst;
    bool from_console;
    traffic_log* log;
    char tag;
    unsigned char buf[16384];
    std::size_t len = 0, off = 0;

    bool staged() const { return off < len; }

    // Moves what can be moved now without waiting; false when the bridge
    // ends (the destination is gone, or Ctrl+] came from the console).
    bool step(bool& progress) {
        if (!staged() && src.link->BytesReady()) {
            len = src.read(buf, sizeof buf);
            off = 0;
            if (src.quit()) {
                if (log) log->chunk(tag, buf, len);
                dst.send(buf, len);
                return false;
            }
            progress = progress || len > 0;
        }
        // Only what the destination takes at once: a send never waits on a
        // full destination while the other direction has bytes to move.
        if (staged() && writable(dst.out_fd)) {
            std::size_t k = len - off;
            if (k > dst.chunk) k = dst.chunk;
            if (log) log->chunk(tag, buf + off, k);
            dst.send(buf + off, k);
            off += k;
            progress = true;
            if (dst.ended()) return false;
        }
        return true;
    }
};

}  // namespace

void relay(opened& a, opened& b, const std::atomic<int>& stop, traffic_log* log) {
    direction ab(a, b, log, '>'), ba(b, a, log, '<');
    while (!stop) {
        bool progress = false;
        if (!ab.step(progress) || !ba.step(progress)) return;
        // A side that is lost or whose stream ended ends the bridge once what
        // it sent has gone on.
        if ((!ab.staged() && a.ended()) || (!ba.staged() && b.ended())) return;
        if (progress) continue;
        if (log) log->flush();  // written when the bridge would sleep, not per chunk
        // Idle: sleep until input waits or a destination takes bytes. A lone
        // Esc from the keyboard is resolved after a short pause: look again
        // soon then.
        pollfd p[2];
        int n = 0;
        if (!ab.staged())
            p[n++] = pollfd{a.poll_fd, POLLIN, 0};
        else
            p[n++] = pollfd{b.out_fd, POLLOUT, 0};
        if (!ba.staged())
            p[n++] = pollfd{b.poll_fd, POLLIN, 0};
        else
            p[n++] = pollfd{a.out_fd, POLLOUT, 0};
        poll(p, static_cast<nfds_t>(n), (ab.from_console || ba.from_console) ? 40 : 200);
        // Nothing more can come from a descriptor that hung up once its
        // channel has nothing buffered.
        if (((p[0].revents & (POLLHUP | POLLNVAL)) && !ab.staged() && !a.link->BytesReady()) ||
            ((p[1].revents & (POLLHUP | POLLNVAL)) && !ba.staged() && !b.link->BytesReady()))
            return;
    }
}

}  // namespace tool
