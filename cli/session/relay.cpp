#include "session/relay.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/signals.h"
#include "session/loop.h"

namespace tool {
namespace {

constexpr int kStoppingMs = 200;  // a stopped session is looked at this often

}  // namespace

ending relay(side& a, side& b, const std::atomic<int>& stop, traffic_log* log, int linger_ms) {
    loop lp;
    std::string error;
    if (!lp.open(error)) {
        std::fprintf(stderr, "comlink: %s\n", error.c_str());
        return ending{};
    }
    session s(a, b, lp.pool(), linger_ms);
    s.log_to(log);
    if (log) lp.before_sleep([log] { log->pass_on(); });
    lp.add(s);
    // A signal that comes between the look at stop and the wait would
    // otherwise wait for the next descriptor to wake the loop: the handler
    // writes to this pipe too.
    static int signal_tag;
    int woken = signal_pipe();
    if (woken >= 0) lp.watch(woken, EPOLLIN, &signal_tag);
    std::vector<void*> own;
    std::vector<session*> stepped;
    long long stopped_at = 0;
    bool stopped = false;
    while (s.state() == outcome::running) {
        if (stop) {
            // A signal: nothing more is read; what was read goes on, for a
            // bounded while.
            long long now = now_ms();
            if (stopped_at == 0) {
                stopped_at = now;
                s.stop_reading();
            }
            if (!s.holds_bytes() || stop_is_hard() || now - stopped_at >= kStopDrainMs) {
                stopped = true;
                break;
            }
        }
        if (!lp.run_once(stop ? kStoppingMs : -1, own, stepped)) {
            std::fprintf(stderr, "comlink: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        if (!own.empty()) {
            unsigned char drained[64];
            while (read(woken, drained, sizeof drained) > 0) {
            }
        }
    }
    if (woken >= 0) lp.unwatch(woken);
    lp.remove(s);
    ending e = s.result();
    if (stopped) e.how = outcome::stopped;
    return e;
}

}  // namespace tool
