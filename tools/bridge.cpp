#include "bridge.h"

#include <poll.h>

#include <thread>

namespace tool {
namespace {

constexpr unsigned char kCtrlBracket = 0x1D;

bool ended(TCom& c) { return c.Carrier() == 0 || __atomic_load_n(&c.Abort, __ATOMIC_RELAXED) != 0; }

// One direction: whatever src has goes to dst. When src is idle the thread
// sleeps in poll on src's descriptor; nothing spins.
void pump(opened& src, opened& dst, bool console_src, std::atomic<int>& stop) {
    unsigned char buf[16384];
    while (!stop) {
        if (src.link->BytesReady()) {
            unsigned short n = src.link->ReadBytes(buf, sizeof buf);
            if (console_src)
                for (unsigned short i = 0; i < n; ++i)
                    if (buf[i] == kCtrlBracket) {
                        dst.link->SendBytes(buf, i);
                        stop = 1;
                        return;
                    }
            if (n) dst.link->SendBytes(buf, n);
            if (ended(*dst.link)) break;
            continue;
        }
        if (ended(*src.link)) break;  // lost, or (pipes) its writer is gone
        // A lone Esc from the keyboard is told from a sequence after a short
        // pause: look again soon then.
        pollfd p{src.poll_fd, POLLIN, 0};
        poll(&p, 1, console_src ? 40 : 200);
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !src.link->BytesReady()) break;
    }
    stop = 1;
}

}  // namespace

void bridge(opened& a, opened& b, std::atomic<int>& stop) {
    bool a_console = dynamic_cast<TStdio*>(a.link.get()) != nullptr;
    bool b_console = dynamic_cast<TStdio*>(b.link.get()) != nullptr;
    std::thread back([&] { pump(b, a, b_console, stop); });
    pump(a, b, a_console, stop);
    // Either side ended: a send that waits on the other ends too.
    __atomic_store_n(&a.link->Abort, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&b.link->Abort, 1, __ATOMIC_RELAXED);
    back.join();
    a.link->UnbufferBytes();
    b.link->UnbufferBytes();
}

}  // namespace tool
