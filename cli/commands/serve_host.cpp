// serve's host: one worker's loop over the callers it accepted, their
// children, sessions and times (serve_host.h).

#include "commands/serve_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comlink.h"
#include "commands/commands.h"
#include "endpoint/kinds.h"
#include "endpoint/side.h"
#include "os/channel_access.h"
#include "os/child.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/program.h"
#include "os/resolve.h"
#include "os/room.h"
#include "os/signals.h"
#include "proto/telnet.h"
#include "proto/trafficlog.h"
#include "session/loop.h"

namespace tool {
namespace serving {

char kPokeTag, kListenTag, kCheckedTag;

bool host::open(std::string& error) {
    listener_ = pool_.listener;
    poke_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poke_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!loop_.open(error)) return false;
    loop_.watch(poke_fd_, EPOLLIN, &kPokeTag);
    // Exclusive: a caller wakes one worker, not all of them.
    loop_.watch(listener_, EPOLLIN | EPOLLEXCLUSIVE, &kListenTag);
    listening_ = true;
    if (o_.book) {
        checked_ = std::make_shared<waker>();
        if (checked_->fd() >= 0) loop_.watch(checked_->fd(), EPOLLIN, &kCheckedTag);
    }
    if (pool_.log->active())
        // The log goes to its writer when the host would sleep, not per chunk.
        loop_.before_sleep([this] {
            std::lock_guard<std::mutex> lk(pool_.log_lock);
            pool_.log->pass_on();
        });
    return true;
}

void host::poke() {
    std::uint64_t one = 1;
    ssize_t r = write(poke_fd_, &one, sizeof one);
    (void)r;  // a counter already raised wakes the worker all the same
}

void host::reaped(pid_t pid, int status) {
    {
        std::lock_guard<std::mutex> lk(inbox_lock_);
        inbox_.emplace_back(pid, status);
    }
    poke();
}

void host::run() {
    std::vector<void*> own;
    std::vector<session*> moved;
    while (!pool_.stopping) {
        steady::time_point now = steady::now();
        // The listener waits while this worker is out of descriptors (an
        // exclusive registration is taken out and put back, not changed).
        bool accepting = now >= paused_until_;
        if (accepting != listening_) {
            if (accepting)
                loop_.watch(listener_, EPOLLIN | EPOLLEXCLUSIVE, &kListenTag);
            else
                loop_.unwatch(listener_);
            listening_ = accepting;
        }
        if (!loop_.run_once(timeout_ms(now), own, moved)) {
            std::fprintf(stderr, "comlink: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        bool poked = false, knock = false, checked = false;
        for (void* tag : own) {
            poked = poked || tag == &kPokeTag;
            knock = knock || tag == &kListenTag;
            checked = checked || tag == &kCheckedTag;
            if (tag != &kPokeTag && tag != &kListenTag && tag != &kCheckedTag) {
                call* c = static_cast<call*>(tag);
                if (c->greeting) advance(*c);
            }
        }
        for (session* sp : moved) stepped(*static_cast<call*>(sp->owner));
        if (poked) take_reaped();
        if (pool_.stopping) break;
        if (checked) checked_->drain();
        if (checked || (!greeting_.empty() && steady::now() >= greet_look_)) look_at_greeting();
        if (knock) accept_callers();
        timers(steady::now());
        sweep();
    }
    while (!greeting_.empty()) stop_greeting(*greeting_.back());
    teardown();
}

// After a step of the call's session: what it carried, whether the caller's
// input ended (the linger time runs), whether the session ended.
void host::stepped(call& c) {
    session& r = *c.relayed;
    if (r.carried(0) != c.in || r.carried(1) != c.out) {
        c.in = r.carried(0);
        c.out = r.carried(1);
        c.last = steady::now();
    }
    if (!c.net_in_done && r.input_ended(0)) {
        c.net_in_done = true;
        c.in_done = steady::now();
        arm(c);
    }
    if (r.state() != outcome::running) {
        c.failure = c.net->failure;
        end_connection(c);
    }
    check_done(c);
}

// The statuses the main thread reaped for this worker's children.
void host::take_reaped() {
    std::uint64_t count;
    ssize_t r = read(poke_fd_, &count, sizeof count);
    (void)r;
    std::vector<std::pair<pid_t, int>> got;
    {
        std::lock_guard<std::mutex> lk(inbox_lock_);
        got.swap(inbox_);
    }
    for (auto& [pid, status] : got) {
        auto it = by_pid_.find(pid);
        if (it == by_pid_.end()) continue;
        call& s = *it->second;
        s.reaped = true;
        s.status = status;
        by_pid_.erase(it);
        check_done(s);
    }
}

// Names the session's child as this worker's, unless the main thread reaped
// it already.
void host::claim(call& s) {
    std::lock_guard<std::mutex> lk(pool_.reap_lock);
    auto u = pool_.unclaimed.find(s.pid);
    if (u != pool_.unclaimed.end()) {
        s.reaped = true;
        s.status = u->second;
        pool_.unclaimed.erase(u);
        return;
    }
    pool_.owners[s.pid] = this;
    by_pid_[s.pid] = &s;
}

void host::check_done(call& s) {
    if (s.done() && !s.finished_listed) {
        s.finished_listed = true;
        finished_.push_back(&s);
    }
}

// When the host next acts on a session by itself: a connection idle too
// long ends; a relayed child whose caller left has had its input end, and one
// that stays is asked to go, then made to.
steady::time_point host::due(const call& s) const {
    if (s.connected()) {
        steady::time_point at =
            o_.idle ? s.last + std::chrono::seconds(o_.idle) : steady::time_point::max();
        // The caller is done: the program has the linger time to finish.
        if (s.net_in_done) at = std::min(at, s.in_done + std::chrono::milliseconds(o_.linger_ms));
        return at;
    }
    if (s.reaped || !o_.relay) return steady::time_point::max();
    if (s.signalled == 0) return s.left + std::chrono::milliseconds(kOrphanMs);
    if (s.signalled == SIGTERM) return s.left + std::chrono::milliseconds(kGraceMs);
    return steady::time_point::max();
}

int host::timeout_ms(steady::time_point now) const {
    steady::time_point next = steady::time_point::max();
    if (now < paused_until_) next = paused_until_;
    if (!greeting_.empty()) next = std::min(next, std::max(now, greet_look_));
    // The first entry may be one whose session moved since: it wakes the loop
    // early once, and is put back at its session's time.
    if (!timers_.empty()) next = std::min(next, timers_.top().at);
    if (next == steady::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return ms < 0 ? 0 : ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

// Puts the session's next time in the heap, in place of the entry it had.
void host::arm(call& s) {
    ++s.timer_gen;
    steady::time_point at = due(s);
    if (at != steady::time_point::max()) timers_.push(timer{at, s.id, s.timer_gen});
}

void host::timers(steady::time_point now) {
    while (!timers_.empty() && timers_.top().at <= now) {
        timer t = timers_.top();
        timers_.pop();
        auto found = by_id_.find(t.id);
        if (found == by_id_.end()) continue;  // swept already
        call& s = *found->second;
        if (t.gen != s.timer_gen) continue;  // a later entry stands for it
        steady::time_point at = due(s);
        if (at == steady::time_point::max()) continue;
        if (at > now) {  // an idle session that moved: later, then
            timers_.push(timer{at, s.id, t.gen});
            continue;
        }
        if (s.connected() && s.net_in_done &&
            now >= s.in_done + std::chrono::milliseconds(o_.linger_ms)) {
            // Its caller left and its output did not end: the program is
            // told to go, as one whose caller vanished.
            end_connection(s);
            if (!s.reaped) kill(-s.pid, SIGTERM);
            s.signalled = SIGTERM;
            s.left = now;
        } else if (s.connected()) {
            s.idled = true;
            end_connection(s);
        } else if (s.signalled == 0) {
            kill(-s.pid, SIGTERM);
            s.signalled = SIGTERM;
            s.left = now;
        } else {
            kill(-s.pid, SIGKILL);
            s.signalled = SIGKILL;
        }
        arm(s);
        check_done(s);
    }
}

// A few callers a wake-up: the next wakes another worker, so that a burst
// of callers is shared out rather than taken by the first worker awake.
void host::accept_callers() {
    for (int k = 0; k < kAcceptBatch; ++k) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // The caller stays in the backlog; look again shortly rather
                // than spin on a listener that stays readable.
                if (!starved_)
                    std::fprintf(stderr,
                                 "comlink: out of descriptors with %zu sessions (raise ulimit "
                                 "-n); callers wait\n",
                                 calls_.size());
                starved_ = true;
                paused_until_ = steady::now() + std::chrono::milliseconds(250);
            }
            return;
        }
        starved_ = false;
        start(fd, sa, len);
    }
}

void host::start(int fd, const sockaddr_storage& sa, socklen_t len) {
    std::string peer = address_text(reinterpret_cast<const sockaddr*>(&sa), len);
    if (fd > 65535) {  // a socket number crosses TTcpip as 16 bits
        close(fd);
        return;
    }
    if (o_.relay && (o_.tls || o_.book)) return greet(fd, peer);
    auto c = std::make_unique<call>();
    c->peer = peer;
    c->started = std::time(nullptr);
    c->began = c->last = steady::now();
    begin(std::move(c), fd);
}

// A caller (greeted already when c->net is there, else on socket fd) takes
// a slot of --max and gets its program.
void host::begin(std::unique_ptr<call> c, int fd) {
    const std::string peer = c->peer;
    // A slot of --max, taken by one worker at a time.
    std::size_t held = pool_.sessions.load();
    do {
        if (o_.max && held >= o_.max) {
            refuse(*c, fd, std::to_string(held) + " sessions (--max)");
            return;
        }
    } while (!pool_.sessions.compare_exchange_weak(held, held + 1));
    bool added_ok = false;
    struct release {
        pool& p;
        bool& kept;
        ~release() {
            if (!kept) --p.sessions;
        }
    } slot{pool_, added_ok};
    std::string error;
    if (o_.relay ? !relay(*c, fd, error) : !spawn(*c, fd, error)) {
        if (!error.empty()) std::fprintf(stderr, "comlink: %s: %s\n", peer.c_str(), error.c_str());
        if (!o_.relay) close(fd);
        return;
    }
    if (!o_.relay) close(fd);  // the child has it; the host keeps no copy
    call& added = *c;
    added.id = ++next_id_;
    by_id_[added.id] = &added;
    added.index = calls_.size();
    calls_.push_back(std::move(c));
    added_ok = true;
    claim(added);
    if (added.relayed) loop_.add(*added.relayed);
    arm(added);
    check_done(added);
}

// Starts the program on a pipe pair and puts the caller and the pipes in a
// session: the caller's side first ('>' in the log is from the caller).
// False with the socket closed; error empty when the caller was told.
bool host::relay(call& c, int fd, std::string& error) {
    child_spec spec;
    spec.argv = o_.program;
    int from = -1, to = -1;
    if (int rc = spawn_on_pipes(spec, c.pid, from, to)) {
        if (rc == EMFILE || rc == ENFILE) {
            // As with the listener: wait for a session to end.
            refuse(c, fd, "out of descriptors (raise ulimit -n)");
            starved_ = true;
            paused_until_ = steady::now() + std::chrono::milliseconds(250);
        } else {
            error = "cannot start '" + o_.program[0] + "': " + std::strerror(rc);
            if (c.net)
                c.net.reset();
            else
                close(fd);
        }
        return false;
    }
    c.prog = std::make_unique<pipe_side>();
    c.prog->adopt(from, to);
    c.prog->name = o_.program[0];
    if (!c.net) {  // else greeted: through its handshake and login
        c.net = std::make_unique<tcp_side>();
        c.net->name = c.peer;
        if (o_.how.telnet) c.net->speak_telnet(telnet::filter::role::server);
        c.net->adopt(fd);
    }
    c.relayed = std::make_unique<session>(*c.net, *c.prog, loop_.pool());
    if (pool_.log->active()) c.relayed->log_to(pool_.log, &pool_.log_lock, c.peer);
    c.relayed->owner = &c;
    return true;
}

// Hand-off: the child inherits the caller's socket alone.
bool host::spawn(call& c, int sock, std::string& error) {
    child_spec spec;
    spec.argv = o_.program;
    std::string n = std::to_string(sock);
    spec.env = "COMLINK_SOCKET=" + n;
    for (auto& a : spec.argv)
        for (std::size_t at; (at = a.find("{socket}")) != std::string::npos;) a.replace(at, 8, n);
    // This child alone inherits it, and the host closes its copy as soon as
    // the child has it.
    spec.keep.push_back(sock);
    spec.null_in = true;
    // Each child leads a process group of its own (spawn_child), so that
    // what it starts in turn is signalled with it and a terminal's Ctrl+C
    // reaches the host alone, which then ends every session in order.
    if (int rc = spawn_child(spec, c.pid)) {
        error = "cannot start '" + o_.program[0] + "': " + std::strerror(rc);
        return false;
    }
    return true;
}

void host::end_connection(call& c) {
    if (!c.connected()) return;
    loop_.remove(*c.relayed);
    c.relayed.reset();
    c.net.reset();
    c.prog.reset();
    c.left = steady::now();
    arm(c);
}

void host::log(const call& s) {
    double secs = std::chrono::duration<double>(steady::now() - s.began).count();
    std::string traffic =
        o_.relay ? "in " + std::to_string(s.in) + " out " + std::to_string(s.out) + " bytes"
                 : "handed off";
    std::fprintf(stderr, "comlink: session %s from %s to %s (%.1f s), %s, %s%s%s%s\n",
                 s.peer.c_str(), clock_text(s.started, true).c_str(),
                 clock_text(std::time(nullptr), false).c_str(), secs, traffic.c_str(),
                 status_text(s.status).c_str(), s.idled ? ", idle" : "",
                 s.failure.empty() ? "" : ", ", s.failure.c_str());
}

void host::remove(std::size_t i) {
    log(*calls_[i]);
    --pool_.sessions;
    by_id_.erase(calls_[i]->id);
    calls_[i] = std::move(calls_.back());
    calls_[i]->index = i;
    calls_.pop_back();
}

// Only the sessions that finished since the last pass.
void host::sweep() {
    for (call* s : finished_) remove(s->index);
    finished_.clear();
}

// Callers are closed, children (each with its process group) asked to end,
// and after a grace made to.
void host::teardown() {
    for (auto& s : calls_) {
        end_connection(*s);
        if (!s->reaped) kill(-s->pid, SIGTERM);
        check_done(*s);
    }
    sweep();
    wait_reaped(kGraceMs);
    for (auto& s : calls_)
        if (!s->reaped) kill(-s->pid, SIGKILL);
    // SIGKILL is not refused: the main thread reaps them all shortly.
    wait_reaped(kKilledMs);
    for (auto& s : calls_) {
        s->reaped = true;
        check_done(*s);
    }
    sweep();
}

// Waits up to ms for the main thread to reap this worker's children.
void host::wait_reaped(int ms) {
    steady::time_point until = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        take_reaped();
        sweep();
        steady::time_point now = steady::now();
        if (calls_.empty() || now >= until) return;
        pollfd p{poke_fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace serving
}  // namespace tool
