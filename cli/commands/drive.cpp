#include "commands/drive.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "os/clock.h"
#include "os/signals.h"

namespace tool {
namespace {

// A side's own descriptors (a shared listener's), polled here with the
// side's.
class poll_list : public poll_set {
public:
    struct entry {
        int fd;
        short events;
        void* tag;
    };
    std::vector<entry> all;
    void watch(int fd, short events, void* tag) override {
        for (entry& e : all)
            if (e.fd == fd) {
                e.events = events;
                e.tag = tag;
                return;
            }
        all.push_back(entry{fd, events, tag});
    }
    void unwatch(int fd) override {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].fd == fd) {
                all.erase(all.begin() + static_cast<long>(i));
                return;
            }
    }
};

}  // namespace

void discard_waiting_input(side& line, const endpoint& e) {
    if (e.k() == kind::serial && line.link) line.link->ClearInbound();
}

std::size_t drive(side& s, talker& t, long long drain_ms) {
    const abilities can = s.can();
    auto ticks = [&can] { return can.timer && can.timer->needs_tick(); };
    poll_list own;
    if (can.fds) can.fds->poll_with(&own);
    std::vector<pollfd> p;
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
        p.clear();
        nfds_t n = 0;
        int in_at = -1, out_at = -1;
        if (input_open && s.in_fd >= 0) {
            in_at = static_cast<int>(n++);
            p.push_back({s.in_fd, POLLIN, 0});
        }
        if (!out.empty() && !lost && s.out_fd >= 0) {
            out_at = static_cast<int>(n++);
            p.push_back({s.out_fd, POLLOUT, 0});
        }
        long long wake = going ? t.wake_at() : drain_until;
        long long wait = wake > now ? wake - now : 0;
        if (ticks() && wait > 100) wait = 100;
        if (wait > 1000) wait = 1000;  // a stop is looked at now and then as well
        // All it had went: it may have more now (a sender that streams).
        if (going && took && out.empty()) wait = 0;
        std::vector<poll_list::entry> asked;
        for (const poll_list::entry& e : own.all)
            if (e.events) {
                asked.push_back(e);
                p.push_back({e.fd, e.events, 0});
            }
        int r = poll(p.data(), n + asked.size(), static_cast<int>(wait));
        if (r < 0 && errno != EINTR) break;
        // Served in turn while each is still watched as it was.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            short rev = p[n + i].revents;
            if (!rev) continue;
            for (const poll_list::entry& e : own.all)
                if (e.fd == asked[i].fd && e.tag == asked[i].tag) {
                    can.fds->ready(e.tag, rev);
                    break;
                }
        }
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
    if (can.fds) can.fds->poll_with(nullptr);
    return out.size();
}

}  // namespace tool
