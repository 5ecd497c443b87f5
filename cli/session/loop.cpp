#include "session/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/clock.h"

namespace tool {
namespace {

// Steps one session takes in a pass before the others get theirs.
constexpr int kStepsPerPass = 8;

unsigned to_epoll(short events) {
    return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
}

short to_poll(unsigned e) {
    return static_cast<short>(((e & EPOLLIN) ? POLLIN : 0) | ((e & EPOLLOUT) ? POLLOUT : 0) |
                              ((e & EPOLLHUP) ? POLLHUP : 0) | ((e & EPOLLERR) ? POLLERR : 0));
}

int clamp_ms(long long ms) { return ms < 0 ? 0 : ms > 3600000 ? 3600000 : static_cast<int>(ms); }

}  // namespace

loop::~loop() {
    if (ep_ >= 0) close(ep_);
}

bool loop::open(std::string& error) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool loop::watch(int fd, unsigned events, void* tag) {
    // The map's nodes stay where they are while others come and go.
    session::registration& r = own_[fd];
    r = session::registration{nullptr, tag, fd, events, 0};
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &r;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    own_.erase(fd);
    return false;
}

void loop::unwatch(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    own_.erase(fd);
}

void loop::side_set::watch(int fd, short events, void* tag) {
    auto& slot = l_.extra_[fd];
    if (!slot) {
        slot = std::make_unique<session::registration>();
        slot->s = &s_;
        slot->fd = fd;
        slot->side = static_cast<signed char>(side_);
    }
    session::registration& r = *slot;
    r.tag = tag;
    unsigned want = to_epoll(events);
    bool in = r.events != 0;
    r.events = want;
    if (!want) {
        if (in) epoll_ctl(l_.ep_, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &r;
    if (epoll_ctl(l_.ep_, in ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(l_.ep_, EPOLL_CTL_ADD, fd, &ev);  // closed and opened again meanwhile
}

void loop::side_set::unwatch(int fd) {
    auto it = l_.extra_.find(fd);
    if (it == l_.extra_.end()) return;
    if (it->second->events) epoll_ctl(l_.ep_, EPOLL_CTL_DEL, fd, nullptr);
    it->second->retired = true;
    l_.retired_.push_back(std::move(it->second));
    l_.extra_.erase(it);
}

void loop::add(session& s) {
    s.id_ = ++next_id_;
    by_id_[s.id_] = &s;
    for (auto& r : s.reg_) r = session::registration{&s, nullptr, -1, 0, 0};
    for (side* x : {&s.ab_.src, &s.ba_.src}) x->on_closing = [this, &s](int fd) { forget(s, fd); };
    for (int i = 0; i < 2; ++i)
        if (many_descriptors* m = s.can_[i].fds) {
            sets_.push_back(std::make_unique<side_set>(*this, s, i));
            m->poll_with(sets_.back().get());
        }
    // The first step reads without a wait.
    s.hot_ = true;
    hot_.push_back(&s);
}

void loop::remove(session& s) {
    for (auto& r : s.reg_) {
        if (r.fd >= 0 && !r.always) epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
        r = session::registration{&s, nullptr, -1, 0, 0};
    }
    for (side* x : {&s.ab_.src, &s.ba_.src}) x->on_closing = nullptr;
    for (int i = 0; i < 2; ++i)
        if (many_descriptors* m = s.can_[i].fds) m->poll_with(nullptr);
    for (auto it = extra_.begin(); it != extra_.end();) {
        if (it->second->s != &s) {
            ++it;
            continue;
        }
        if (it->second->events) epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
        it->second->retired = true;
        retired_.push_back(std::move(it->second));
        it = extra_.erase(it);
    }
    sets_.erase(
        std::remove_if(sets_.begin(), sets_.end(),
                       [&s](const std::unique_ptr<side_set>& x) { return &x->owner() == &s; }),
        sets_.end());
    by_id_.erase(s.id_);
    // Taken out of the lists of this pass and the next.
    for (auto* list : {&hot_, &touched_})
        for (auto& p : *list)
            if (p == &s) p = nullptr;
    s.hot_ = s.touched_ = false;
}

// A side of the session is about to close fd: it leaves the set now, while
// the number is still the side's own.
void loop::forget(session& s, int fd) {
    for (auto& r : s.reg_)
        if (r.fd == fd) {
            if (!r.always) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
            r.fd = -1;
            r.events = 0;
            r.always = false;
        }
}

// Registers what the session waits for now where that changed. Watches on
// one descriptor (a socket read and written) share its registration.
void loop::update(session& s) {
    session::watch w[session::kWatches];
    s.wants(w);
    // One registration per descriptor, whatever slots watch it.
    session::registration group[session::kWatches];
    int groups = 0;
    for (int i = 0; i < session::kWatches; ++i) {
        if (w[i].fd < 0) continue;
        int g = 0;
        while (g < groups && group[g].fd != w[i].fd) ++g;
        if (g == groups) group[groups++] = session::registration{&s, nullptr, w[i].fd, 0, 0};
        group[g].events |= to_epoll(w[i].events);
        group[g].slots = static_cast<unsigned char>(group[g].slots | (1u << i));
    }
    // A descriptor keeps the place it is registered in (the slots it stands
    // for are in the entry, not in its place): a side whose reads pause
    // while it is still written, such as a socket while the buffer for the
    // other side is full, then changes its interest in place rather than
    // leaving the set and coming back.
    session::registration want[session::kWatches];
    for (auto& r : want) r = session::registration{&s, nullptr, -1, 0, 0};
    bool placed[session::kWatches] = {};
    for (int g = 0; g < groups; ++g)
        for (int i = 0; i < session::kWatches; ++i)
            if (s.reg_[i].fd == group[g].fd && want[i].fd < 0) {
                want[i] = group[g];
                placed[g] = true;
                break;
            }
    // The others take the places left (a place holding a descriptor not
    // wanted any more is emptied below): there are as many as watches.
    for (int g = 0, i = 0; g < groups; ++g) {
        if (placed[g]) continue;
        while (want[i].fd >= 0) ++i;
        want[i] = group[g];
    }
    // Those that go first, so that a descriptor is never added while it is
    // still registered in another place.
    for (int i = 0; i < session::kWatches; ++i) {
        session::registration& now = s.reg_[i];
        if (now.fd >= 0 && now.fd != want[i].fd) {
            // Still open: a side tells the loop before it closes one.
            if (!now.always) epoll_ctl(ep_, EPOLL_CTL_DEL, now.fd, nullptr);
            now.fd = -1;
            now.events = 0;
            now.always = false;
        }
    }
    for (int i = 0; i < session::kWatches; ++i) {
        session::registration& now = s.reg_[i];
        const session::registration& to = want[i];
        now.slots = to.slots;
        if (to.fd < 0 || (now.fd == to.fd && now.events == to.events)) continue;
        epoll_event ev{};
        ev.events = to.events;
        ev.data.ptr = &now;
        if (!now.always) {
            int op = now.fd == to.fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            int rc = epoll_ctl(ep_, op, to.fd, &ev);
            if (rc != 0 && errno == ENOENT)  // closed and opened again meanwhile
                rc = epoll_ctl(ep_, EPOLL_CTL_ADD, to.fd, &ev);
            now.always = rc != 0 && errno == EPERM;
        }
        now.fd = to.fd;
        now.events = to.events;
    }
    // A descriptor that is always ready and waited on keeps the session
    // stepping.
    for (auto& r : s.reg_)
        if (r.always && r.events && !s.hot_) {
            s.hot_ = true;
            hot_.push_back(&s);
        }
}

// Puts the session's time in the heap when it changed, in place of the
// entry it had.
void loop::arm(session& s) {
    long long at = s.due();
    if (at == s.armed_) return;
    s.armed_ = at;
    ++s.timer_gen_;
    if (at != kNever) timers_.push(timer{at, s.id_, s.timer_gen_});
}

bool loop::run_once(int timeout_ms, std::vector<void*>& own, std::vector<session*>& stepped) {
    own.clear();
    stepped.clear();
    long long now = now_ms();
    int timeout = timeout_ms;
    if (!timers_.empty()) {
        int t = clamp_ms(timers_.top().at - now);
        if (timeout < 0 || t < timeout) timeout = t;
    }
    bool any_hot = false;
    for (session* s : hot_) any_hot = any_hot || s;
    if (any_hot) timeout = 0;
    epoll_event events[256];
    int n = 0;
    if (timeout != 0 && before_sleep_) {
        n = epoll_wait(ep_, events, 256, 0);
        if (n == 0) before_sleep_();
    }
    if (n == 0) n = epoll_wait(ep_, events, 256, timeout);
    if (n < 0 && errno != EINTR) return false;
    touched_.clear();
    touched_.swap(hot_);
    for (session* s : touched_)
        if (s) {
            s->hot_ = false;
            s->touched_ = true;
        }
    for (int i = 0; i < n; ++i) {
        auto* r = static_cast<session::registration*>(events[i].data.ptr);
        if (r->retired) continue;
        if (!r->s) {
            own.push_back(r->tag);
            continue;
        }
        short rev = to_poll(events[i].events);
        if (r->side >= 0) {
            // Served at once: what it does shows in the session's own
            // descriptors (typing for the other side) or moves nothing.
            r->s->can_[r->side].fds->ready(r->tag, rev);
        } else {
            for (int slot = 0; slot < session::kWatches; ++slot)
                if (r->slots & (1u << slot)) r->s->ready(slot, rev);
        }
        if (!r->s->touched_) {
            r->s->touched_ = true;
            touched_.push_back(r->s);
        }
    }
    now = now_ms();
    while (!timers_.empty() && timers_.top().at <= now) {
        timer t = timers_.top();
        timers_.pop();
        auto found = by_id_.find(t.id);
        if (found == by_id_.end()) continue;  // removed already
        session& s = *found->second;
        if (t.gen != s.timer_gen_) continue;  // a later entry stands for it
        s.armed_ = kNever;
        if (!s.touched_) {
            s.touched_ = true;
            touched_.push_back(&s);
        }
    }
    for (session* s : touched_) {
        if (!s) continue;
        s->touched_ = false;
        for (auto& r : s->reg_)
            if (r.always && r.events)
                for (int slot = 0; slot < session::kWatches; ++slot)
                    if (r.slots & (1u << slot)) s->ready(slot, to_poll(r.events));
        bool more = false;
        for (int k = 0; k < kStepsPerPass && (more = s->step(now)); ++k) {
        }
        if (s->state() == outcome::running) {
            update(*s);
            arm(*s);
            if (more && !s->hot_) {
                s->hot_ = true;
                hot_.push_back(s);
            }
        }
        stepped.push_back(s);
    }
    touched_.clear();
    retired_.clear();
    return true;
}

}  // namespace tool
