#include "commands/drive.h"

#include <poll.h>

#include <cerrno>

#include "os/clock.h"
#include "os/signals.h"

namespace tool {

void discard_waiting_input(side& line, const endpoint& e) {
    if (e.k == kind::serial && line.link) line.link->ClearInbound();
}

std::size_t drive(side& s, talker& t, long long drain_ms) {
    const abilities can = s.can();
    auto ticks = [&can] { return can.timer && can.timer->needs_tick(); };
    std::string out;  // for the side, not yet taken
    bool input_open = true, lost = false, going = true;
    long long drain_until = 0;
    bool writable = false;  // the last poll showed room
    unsigned char buf[65536];
    while (!stop) {
        long long now = now_ms();
        if (going) {
            going = t.step(now, out);
            if (!going) drain_until = now + drain_ms;
        }
        if (!going && (out.empty() || lost || now >= drain_until)) break;
        // What the side takes now.
        bool took = false;
        while (!out.empty() && !lost) {
            std::size_t room = s.room(writable);
            writable = false;
            if (room == 0) break;
            std::size_t k = s.send(reinterpret_cast<const unsigned char*>(out.data()),
                                   out.size() < room ? out.size() : room);
            if (s.output_lost()) lost = true;
            if (k == 0) break;
            out.erase(0, k);
            took = true;
        }
        if (lost && going) t.line_ended();
        // Over, and all it said went: nothing more is waited for.
        if (!going && out.empty()) break;
        pollfd p[2];
        nfds_t n = 0;
        int in_at = -1, out_at = -1;
        if (input_open && s.in_fd >= 0) {
            in_at = static_cast<int>(n);
            p[n++] = {s.in_fd, POLLIN, 0};
        }
        if (!out.empty() && !lost && s.out_fd >= 0) {
            out_at = static_cast<int>(n);
            p[n++] = {s.out_fd, POLLOUT, 0};
        }
        long long wake = going ? t.wake_at() : drain_until;
        long long wait = wake > now ? wake - now : 0;
        if (ticks() && wait > 100) wait = 100;
        if (wait > 1000) wait = 1000;  // a stop is looked at now and then as well
        // All it had went: it may have more now (a sender that streams).
        if (going && took && out.empty()) wait = 0;
        int r = poll(p, n, static_cast<int>(wait));
        if (r < 0 && errno != EINTR) break;
        if (ticks() && can.timer->tick()) {
            input_open = false;
            t.line_ended();
        }
        if (out_at >= 0 && (p[out_at].revents & (POLLERR | POLLHUP)) &&
            !(can.reopen && can.reopen->outlives_hang_up()))
            lost = true;
        writable = out_at >= 0 && (p[out_at].revents & POLLOUT);
        if (in_at >= 0 && p[in_at].revents) {
            std::size_t got = s.read(buf, sizeof buf);
            if (got) {
                t.input(buf, got);
            } else if (s.check_input(p[in_at].revents) != input::open) {
                input_open = false;
                t.line_ended();
            }
        }
    }
    return out.size();
}

}  // namespace tool
