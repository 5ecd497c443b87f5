// comlink serve: accepts callers and starts one program per caller, all
// sessions at once.
//
// Hand-off (the default) gives the caller's socket to the program and keeps
// no copy, so the connection is the program's alone. Relay (--relay) keeps
// the socket in a TTcpip and talks to the program over a TPipe pair; the
// host then carries every byte and can filter it (telnet).
//
// With ,tls or ,users= a caller is greeted first: its TLS handshake and its
// login run in the worker's loop, and only a caller through them takes a
// slot of --max and gets a program. Callers being greeted have a bound of
// their own, and a smaller one per address, so that sockets that never
// finish cost a few descriptors and no programs, and keep no one else out.
//
// Worker threads each run an epoll loop over the sessions they accepted from
// the one listener; the main thread takes the signals and reaps the
// children. While nothing moves no worker wakes, whatever the number of
// sessions; the only timers are the idle limit, the linger time and the
// grace given to a child after its caller left.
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
namespace {

using steady = std::chrono::steady_clock;

const char kUsage[] =
    "usage: comlink serve [listen:[ADDRESS:]PORT[,telnet][,tls,...][,users=FILE]] [--relay] [--max "
    "N] [--idle S] "
    "[--linger S] [--log FILE] [--hex] -- PROGRAM [ARGS...]\n";

const char kHelp[] =
    "\n"
    "Accepts callers on PORT (ADDRESS: an IPv4 address, [IPv6] or a host name; all IPv4\n"
    "interfaces when left out) and starts one PROGRAM per caller, all sessions at once.\n\n"
    "  (default)    hand-off: PROGRAM inherits the caller's socket; its number is in\n"
    "               COMLINK_SOCKET and replaces {socket} in ARGS\n"
    "               (comlink echo socket:{socket})\n"
    "  --relay      the host carries the session over a pipe pair to PROGRAM, which finds\n"
    "               its ends in COMLINK_PIPE=R,W and on its standard input and output\n"
    "  ,telnet      (with --relay) talk telnet to the caller in character mode\n"
    "  ,tls,cert=FILE,key=FILE[,clientca=FILE]\n"
    "               (with --relay) TLS to the caller, as listen: has it\n"
    "  ,users=FILE  (with --relay) a login first, as listen: has it; PROGRAM starts only\n"
    "               once the caller is through it and the TLS handshake, which do not\n"
    "               count against --max (at most 64 callers in them, 8 from one address)\n"
    "  --max N      at most N sessions; a caller past that is told the host is busy\n"
    "  --idle S     (with --relay) end a session when nothing moved for S seconds\n"
    "  --linger S   (with --relay) once the caller's input ended, how long PROGRAM may\n"
    "               take to end its output before it gets SIGTERM (default 3)\n"
    "  --log FILE   (with --relay) log every chunk of every session, with its caller,\n"
    "               direction (> from the caller) and time; FILE - is stderr\n"
    "  --hex        log as a hex and ASCII dump (alone: to stderr)\n\n"
    "One line per session goes to stderr. SIGTERM, SIGINT or SIGHUP closes the callers\n"
    "and ends the children (SIGTERM, then SIGKILL). Started with a listening socket in the\n"
    "systemd way (LISTEN_FDS, LISTEN_PID), it serves on that socket.\n\n"
    "Examples:\n"
    "  comlink serve listen:2323 -- comlink echo socket:{socket}\n"
    "  comlink serve listen:2323,telnet --relay --max 50 --idle 600 -- comlink echo pipe:\n"
    "  systemd-socket-activate -l 2323 comlink serve --relay -- cat\n";

constexpr int kGraceMs = 2000;   // SIGTERM to SIGKILL
constexpr int kOrphanMs = 3000;  // a child whose caller left, to SIGTERM
constexpr int kAcceptBatch = 2;  // callers taken a wake-up
constexpr int kKilledMs = 5000;  // for children that got SIGKILL to be reaped

// Callers being greeted (their handshake, their login), at most: all
// workers' together, and of them from one address; and how often their
// times are looked at.
constexpr std::size_t kGreeting = 64;
constexpr unsigned kGreetingPerAddress = 8;
constexpr int kGreetLookMs = 100;

struct options {
    bool have_listen = false;
    endpoint listen;  // where and how to listen (its host, port, ,telnet)
    bool relay = false;
    unsigned long max = 0;      // 0: no limit
    unsigned long idle = 0;     // seconds; 0: none
    unsigned linger_ms = 3000;  // for the program's output once the caller's input ended
    bool have_linger = false;
    std::string log;  // the traffic log's path; empty: none
    traffic_log::rotation rotation;
    bool hex = false;
    std::vector<std::string> program;
    std::shared_ptr<tls::context> tls;  // with ,tls: every caller's
    std::shared_ptr<login_book> book;   // with ,users=
};

// listen:[ADDRESS:]PORT[,telnet], read as bridge reads it.
bool parse_listen(const std::string& text, options& o, std::string& error) {
    if (!parse(text, {}, o.listen, error)) return false;
    if (o.listen.rfc2217) {
        error = "listen: ,rfc2217 wants a serial line, which serve does not have";
        return false;
    }
    // The options are the bridge's, read by the same parser; these two join
    // callers to one other side, where serve gives each its own program.
    if (o.listen.keep) {
        error = std::string("listen: ,") +
                (o.listen.http                          ? "http"
                 : o.listen.share != share_policy::none ? "share"
                                                        : "keep") +
                " joins callers to one program: comlink bridge " + o.listen.text + " exec:PROGRAM";
        return false;
    }
    o.have_listen = true;
    return true;
}

bool parse_args(int argc, char** argv, options& o, std::string& error) {
    int i = 0;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long v;
        if (a == "--") {
            ++i;
            break;
        }
        // Said twice, the last would win without a word.
        bool twice = (a.rfind("listen:", 0) == 0 && o.have_listen) || (a == "--relay" && o.relay) ||
                     (a == "--log" && !o.log.empty()) || (a == "--hex" && o.hex) ||
                     (a == "--max" && o.max) || (a == "--idle" && o.idle) ||
                     (a == "--linger" && o.have_linger);
        if (twice) {
            error = (a.rfind("listen:", 0) == 0 ? std::string("listen:") : a) + " given twice";
            return false;
        }
        if (a.rfind("listen:", 0) == 0) {
            if (!parse_listen(a, o, error)) return false;
        } else if (a == "--relay") {
            o.relay = true;
        } else if (a == "--log" && i + 1 < argc && argv[i + 1][0]) {
            if (!traffic_log::parse_target(argv[++i], o.log, o.rotation, error)) return false;
        } else if (a == "--hex") {
            o.hex = true;
        } else if ((a == "--max" || a == "--idle") && i + 1 < argc) {
            if (!parse_number(argv[i + 1], 1, 1000000000, v)) {
                error =
                    "bad value for " + a + ": '" + argv[i + 1] + "' (a whole number of at least 1)";
                return false;
            }
            (a == "--max" ? o.max : o.idle) = v;
            ++i;
        } else if (a == "--linger" && i + 1 < argc) {
            if (!parse_seconds(argv[i + 1], 3600, o.linger_ms)) {
                error = "bad value for --linger: '" + std::string(argv[i + 1]) +
                        "' (0 to 3600 seconds)";
                return false;
            }
            o.have_linger = true;
            ++i;
        } else if (a == "--log" || a == "--max" || a == "--idle" || a == "--linger") {
            error = a + " wants a value";
            return false;
        } else {
            error = "unexpected '" + a + "' (the program follows --)";
            return false;
        }
    }
    for (; i < argc; ++i) o.program.emplace_back(argv[i]);
    if (o.program.empty()) {
        error = "no PROGRAM after --";
        return false;
    }
    if (o.listen.telnet && !o.relay) {
        error = "listen:...,telnet needs --relay: the host filters only what it carries";
        return false;
    }
    if ((o.listen.tls.on || !o.listen.users.empty()) && !o.relay) {
        error = std::string("listen:...,") + (o.listen.tls.on ? "tls" : "users=") +
                " needs --relay: the host holds the caller's " +
                (o.listen.tls.on ? "TLS session" : "login") + ", not the program";
        return false;
    }
    if (o.hex && o.log.empty()) o.log = "-";
    if (!o.log.empty() && !o.relay) {
        error = "--log needs --relay: a handed-off session's traffic is the program's own";
        return false;
    }
    if (o.have_linger && !o.relay) {
        error = "--linger needs --relay: a handed-off session's traffic is the program's own";
        return false;
    }
    if (o.idle && !o.relay) {
        error = "--idle needs --relay: a handed-off session's traffic is the program's own";
        return false;
    }
    return true;
}

// One caller: its child, and with --relay the session between the caller
// and the child's pipes, which the worker's loop runs.
struct call {
    std::string peer;
    std::time_t started = 0;
    steady::time_point began, last;
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    bool idled = false;
    // Relay only. The connection is over once the session is gone.
    std::unique_ptr<tcp_side> net;
    std::unique_ptr<pipe_side> prog;
    std::unique_ptr<session> relayed;
    bool net_in_done = false;    // the caller sent all it will
    steady::time_point in_done;  // when it did
    unsigned long long in = 0, out = 0;
    steady::time_point left;  // when the connection ended
    std::string failure;      // why the caller's side was lost, for the session's line
    int signalled = 0;        // what the host has sent the child

    std::uint64_t id = 0;    // the host's name for it, for the timer heap
    unsigned timer_gen = 0;  // its one live entry in the timer heap
    bool finished_listed = false;
    std::size_t index = 0;  // in the host's list
    // Being greeted (its handshake, its login): no program yet, its socket
    // watched by the host itself.
    bool greeting = false;
    unsigned watched = 0;  // the events its socket is watched for
    std::string addr;      // its host, for the bound per address

    bool connected() const { return relayed != nullptr; }
    bool done() const { return reaped && !connected(); }
};

class host;

// What the workers share: the listener, the stop, the count that --max
// bounds, the traffic log, and the children's exit statuses, which the main
// thread reaps and hands to the worker whose session a child is.
struct pool {
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> sessions{0};
    traffic_log* log = nullptr;
    std::mutex log_lock;
    std::mutex reap_lock;
    std::unordered_map<pid_t, host*> owners;
    std::unordered_map<pid_t, int> unclaimed;  // reaped before its worker named it
    // Callers being greeted, all workers', and by address; an address (or
    // "" for all) at its bound is said once until it drops below.
    std::mutex greeting_lock;
    std::size_t greeting = 0;
    std::unordered_map<std::string, unsigned> greeting_by_addr;
    std::unordered_map<std::string, bool> greeting_told;
};

// One worker: a loop over the sessions it accepted. Each call is its
// worker's alone; the workers take callers from the one listener in turn.
class host {
public:
    host(const options& o, pool& shared) : o_(o), pool_(shared) {}
    ~host() {
        if (poke_fd_ >= 0) close(poke_fd_);
    }
    bool open(std::string& error);
    void run();
    // From the main thread: a child of ours ended; or look at the stop.
    void reaped(pid_t pid, int status);
    void poke();

private:
    void accept_callers();
    void start(int fd, const sockaddr_storage& sa, socklen_t len);
    void begin(std::unique_ptr<call> c, int fd);
    void turn_away(int fd, const std::string& peer, const std::string& why);
    void refuse(call& c, int fd, const std::string& why);
    void greet(int fd, const std::string& peer);
    void advance(call& c);
    void greeted(call& c);
    void look_at_greeting();
    std::unique_ptr<call> stop_greeting(call& c);
    bool spawn(call& c, int sock, std::string& error);
    bool relay(call& c, int fd, std::string& error);
    void stepped(call& c);
    void end_connection(call& c);
    void take_reaped();
    void wait_reaped(int ms);
    void claim(call& c);
    void log(const call& c);
    void teardown();
    steady::time_point due(const call& c) const;
    int timeout_ms(steady::time_point now) const;
    void timers(steady::time_point now);
    void arm(call& c);
    void check_done(call& c);
    void sweep();
    void remove(std::size_t i);

    const options& o_;
    pool& pool_;
    int listener_ = -1;
    loop loop_;
    int poke_fd_ = -1;  // an eventfd the main thread writes to
    // Made readable when the users book's worker answered a password.
    std::shared_ptr<waker> checked_;
    // Callers being greeted. One is deleted only while its own wake-up or
    // look is handled, so that no tag of a later one in the pass dangles.
    std::vector<std::unique_ptr<call>> greeting_;
    steady::time_point greet_look_{};
    std::mutex inbox_lock_;
    std::vector<std::pair<pid_t, int>> inbox_;  // exit statuses, from the main thread
    bool listening_ = false;
    steady::time_point paused_until_{};
    bool starved_ = false;  // out of descriptors, said once
    std::vector<std::unique_ptr<call>> calls_;
    std::unordered_map<pid_t, call*> by_pid_;
    // The host's own times (idle, linger, a child's grace): only calls with
    // one are in the heap, one live entry each; only finished calls are
    // swept. Entries name their call by id: a call swept before its time
    // came leaves its entry behind, which then finds no call.
    struct timer {
        steady::time_point at;
        std::uint64_t id;
        unsigned gen;
        bool operator>(const timer& o) const { return at > o.at; }
    };
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, call*> by_id_;
    std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers_;
    std::vector<call*> finished_;
};

// Tags of the descriptors that are not a session's (else a caller's being
// greeted).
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

// One line to the caller, and the connection closed.
void host::turn_away(int fd, const std::string& peer, const std::string& why) {
    TTcpip busy;
    busy.Initialize(0, static_cast<unsigned short>(fd));
    static const char line[] = "comlink serve: busy, try again later\r\n";
    busy.SendBytes(reinterpret_cast<unsigned char*>(const_cast<char*>(line)),
                   static_cast<unsigned short>(sizeof line - 1));
    std::fprintf(stderr, "comlink: %s turned away: %s\n", peer.c_str(), why.c_str());
}  // the channel closes the socket

// Turns a caller away: through its connection when it was greeted (inside
// TLS, after what the login said), else on its bare socket.
void host::refuse(call& c, int fd, const std::string& why) {
    if (!c.net) return turn_away(fd, c.peer, why);
    static const char line[] = "comlink serve: busy, try again later\r\n";
    c.net->pump();
    c.net->send(reinterpret_cast<const unsigned char*>(line), sizeof line - 1);
    c.net->end_output();
    c.net.reset();
    std::fprintf(stderr, "comlink: %s turned away: %s\n", c.peer.c_str(), why.c_str());
}

// A caller of a port with ,tls or ,users=: greeted in this loop until it is
// through, within the bounds of callers being greeted. A caller past them is
// refused at once: on a TLS port with nothing said, since anything it heard
// before the handshake would be no TLS.
void host::greet(int fd, const std::string& peer) {
    std::string addr = host_of(peer);
    if (!o_.tls && o_.max && pool_.sessions.load() >= o_.max) {
        turn_away(fd, peer, std::to_string(pool_.sessions.load()) + " sessions (--max)");
        return;
    }
    std::string why;
    {
        std::lock_guard<std::mutex> lk(pool_.greeting_lock);
        unsigned& mine = pool_.greeting_by_addr[addr];
        bool all = pool_.greeting >= kGreeting;
        if (all || mine >= kGreetingPerAddress) {
            std::string key = all ? std::string() : addr;
            bool& told = pool_.greeting_told[key];
            if (!told)
                why = all ? std::to_string(pool_.greeting) +
                                " callers in their handshake or login already"
                          : std::to_string(mine) + " callers from " + addr +
                                " in their handshake or login already";
            told = true;
            if (mine == 0) pool_.greeting_by_addr.erase(addr);
        } else {
            ++mine;
            ++pool_.greeting;
            why = "-";
        }
    }
    if (why != "-") {
        if (!why.empty())
            std::fprintf(stderr,
                         "comlink: %s turned away: %s (the next ones quietly, while that lasts)\n",
                         peer.c_str(), why.c_str());
        if (o_.tls) {
            close(fd);
        } else {
            TTcpip busy;  // as turn_away, without its line for each
            busy.Initialize(0, static_cast<unsigned short>(fd));
            static const char line[] = "comlink serve: busy, try again later\r\n";
            busy.SendBytes(reinterpret_cast<unsigned char*>(const_cast<char*>(line)),
                           static_cast<unsigned short>(sizeof line - 1));
        }
        return;
    }
    auto c = std::make_unique<call>();
    c->peer = peer;
    c->addr = addr;
    c->started = std::time(nullptr);
    c->began = c->last = steady::now();
    c->greeting = true;
    c->net = std::make_unique<tcp_side>();
    c->net->name = peer;
    if (o_.listen.telnet) c->net->speak_telnet(telnet::filter::role::server);
    if (o_.tls) c->net->use_tls(o_.tls, peer, tls::kHandshakeMs);
    if (o_.book) c->net->ask_login(o_.book, peer, checked_);
    c->net->adopt(fd);
    c->watched = EPOLLIN;
    loop_.watch(fd, EPOLLIN, c.get());
    call& added = *c;
    greeting_.push_back(std::move(c));
    if (greet_look_ == steady::time_point{}) greet_look_ = steady::now();
    greeted(added);
}

// A greeted caller's socket is ready: the handshake's next step, or what
// it typed at the login (which takes it all, and gives nothing back).
void host::advance(call& c) {
    tcp_side& n = *c.net;
    n.pump();
    unsigned char buf[4096];
    for (int k = 0; k < 8 && n.in_login() && n.readable() && n.check_input(0) == input::open; ++k) {
        n.read(buf, sizeof buf);
        if (!n.more_input()) break;
    }
    greeted(c);
}

// After a greeted caller moved: through (it gets its program), gone, or
// watched for what it waits for now.
void host::greeted(call& c) {
    tcp_side& n = *c.net;
    bool gone = !n.admitted() && (n.check_input(0) != input::open || n.output_lost());
    if (!gone && n.admitted()) {
        begin(stop_greeting(c), -1);
        return;
    }
    if (gone) {
        std::string why = n.failure;
        if (why.rfind(c.peer + ": ", 0) == 0) why = why.substr(c.peer.size() + 2);
        std::fprintf(stderr, "comlink: %s: no session (%s)\n", c.peer.c_str(),
                     why.empty() ? "it left before it was through" : why.c_str());
        stop_greeting(c);
        return;
    }
    // While its password is checked and nothing waits to go, the socket is
    // not watched at all: a hang-up would show at once and again until the
    // answer, which may be a failure's delay away; it is seen after it.
    unsigned want = (n.readable() ? EPOLLIN : 0u) | (n.has_pending() ? EPOLLOUT : 0u);
    if (want != c.watched) {
        if (c.watched) loop_.unwatch(n.in_fd);
        if (want) loop_.watch(n.in_fd, want, &c);
        c.watched = want;
    }
}

// The times of the callers being greeted (a login's delay or its limit,
// the handshake's limit) and the answers to their passwords.
void host::look_at_greeting() {
    greet_look_ = steady::now() + std::chrono::milliseconds(kGreetLookMs);
    std::vector<call*> all;
    for (auto& c : greeting_) all.push_back(c.get());
    for (call* c : all) {
        if (!c->greeting) continue;
        c->net->tick();  // a time that is out leaves the side lost
        greeted(*c);
    }
}

// Takes c out of the callers being greeted, its socket no longer watched.
std::unique_ptr<call> host::stop_greeting(call& c) {
    if (c.watched && c.net && c.net->in_fd >= 0) loop_.unwatch(c.net->in_fd);
    c.greeting = false;
    {
        std::lock_guard<std::mutex> lk(pool_.greeting_lock);
        --pool_.greeting;
        pool_.greeting_told.erase(std::string());
        auto it = pool_.greeting_by_addr.find(c.addr);
        if (it != pool_.greeting_by_addr.end() && --it->second == 0)
            pool_.greeting_by_addr.erase(it);
        pool_.greeting_told.erase(c.addr);
    }
    std::unique_ptr<call> out;
    for (std::size_t i = 0; i < greeting_.size(); ++i)
        if (greeting_[i].get() == &c) {
            out = std::move(greeting_[i]);
            greeting_[i] = std::move(greeting_.back());
            greeting_.pop_back();
            break;
        }
    return out;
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
        if (o_.listen.telnet) c.net->speak_telnet(telnet::filter::role::server);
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

// How many workers: one a core, at most eight, and fewer where the
// descriptor limit is low (each worker holds two of its own).
unsigned workers() {
    unsigned n = std::thread::hardware_concurrency();
    n = n == 0 ? 1 : n > 16 ? 16 : n;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        rlim_t room = rl.rlim_cur / 64;
        if (room < n) n = room < 1 ? 1 : static_cast<unsigned>(room);
    }
    return n;
}

// The main thread: signals and children. Each child that ends is reaped here
// and its status handed to the worker whose it is.
void reap_children(pool& shared) {
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) return;
        host* owner = nullptr;
        {
            std::lock_guard<std::mutex> lk(shared.reap_lock);
            auto it = shared.owners.find(pid);
            if (it == shared.owners.end()) {
                shared.unclaimed[pid] = st;
            } else {
                owner = it->second;
                shared.owners.erase(it);
            }
        }
        if (owner) owner->reaped(pid, st);
    }
}

}  // namespace

void serve_help() { std::printf("%s%s", kUsage, kHelp); }

int serve_command(int argc, char** argv) {
    options o;
    std::string error;
    if (!parse_args(argc, argv, o, error)) {
        std::fprintf(stderr, "comlink: serve: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    int listener = passed_listener(error);
    if (listener == -2) {
        std::fprintf(stderr, "comlink: serve: %s\n", error.c_str());
        return 1;
    }
    if (listener < 0 && !o.have_listen) {
        std::fprintf(stderr, "comlink: serve: no listen:PORT and no socket passed in\n%s", kUsage);
        return 2;
    }
    // A typo fails at once rather than with every caller.
    if (int err = findable(o.program[0])) {
        std::fprintf(stderr, "comlink: serve: cannot run '%s': %s\n", o.program[0].c_str(),
                     std::strerror(err));
        return 1;
    }
    if (o.listen.tls.on && !(o.tls = tls::context::server(o.listen.tls, error))) {
        std::fprintf(stderr, "comlink: serve: %s: %s\n", quoted(o.listen.text).c_str(),
                     error.c_str());
        return 1;
    }
    if (!o.listen.users.empty() && !(o.book = open_login_book(o.listen.users, error))) {
        std::fprintf(stderr, "comlink: serve: %s: %s\n", quoted(o.listen.text).c_str(),
                     error.c_str());
        return 1;
    }
    if (listener < 0) {
        listener = listen_on(o.listen.host, o.listen.port, SOMAXCONN, stop, error);
        if (listener < 0) {
            if (stop) return 1;
            std::fprintf(stderr, "comlink: serve: cannot listen on %s: %s\n",
                         quoted(o.listen.text).c_str(), error.c_str());
            return 1;
        }
    } else {
        fcntl(listener, F_SETFD, FD_CLOEXEC);
    }
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string where = address_text(reinterpret_cast<sockaddr*>(&sa), len);
    std::fprintf(stderr, "comlink: listening on %s (%s%s)\n", where.c_str(),
                 o.relay ? "relay" : "hand-off", o.tls ? ", TLS" : "");

    // The main thread waits on the signals (each child's end among them).
    int signals = signal_pipe();
    if (signals < 0) {
        std::fprintf(stderr, "comlink: serve: %s\n", std::strerror(errno));
        return 1;
    }
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    traffic_log log;
    if (!o.log.empty() && !log.open(o.log, o.hex, error, &stop, o.rotation)) {
        std::fprintf(stderr, "comlink: serve: %s\n", error.c_str());
        return 1;
    }
    pool shared;
    shared.listener = listener;
    shared.log = &log;
    std::vector<std::unique_ptr<host>> hosts;
    for (unsigned i = 0, n = workers(); i < n; ++i) {
        hosts.push_back(std::make_unique<host>(o, shared));
        if (!hosts.back()->open(error)) {
            std::fprintf(stderr, "comlink: serve: %s\n", error.c_str());
            return 1;
        }
    }
    // The workers leave every signal to this thread.
    std::vector<std::thread> threads;
    {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        for (auto& h : hosts) threads.emplace_back([&h] { h->run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the workers are through
    std::atomic<bool> running{true};
    std::thread waiter([&] {
        for (auto& t : threads) t.join();
        running = false;
        std::uint64_t one = 1;
        ssize_t r = write(ended, &one, sizeof one);  // wakes the loop below
        (void)r;
    });
    while (running) {
        pollfd p[2] = {{signals, POLLIN, 0}, {ended, POLLIN, 0}};
        poll(p, 2, shared.stopping || ended < 0 ? 100 : -1);
        unsigned char sig[64];
        while (read(signals, sig, sizeof sig) > 0) {
        }
        if (stop && !shared.stopping) {
            shared.stopping = true;
            for (auto& h : hosts) h->poke();
        }
        reap_children(shared);
    }
    waiter.join();
    if (ended >= 0) close(ended);
    close(listener);
    return 0;
}

}  // namespace tool
