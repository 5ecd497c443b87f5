// serve's workers: the host that runs a worker's loop over its callers, what
// each caller is (a call), and what the workers share (the pool). The
// greeting of callers of a port with ,tls or ,users= is in serve_greet.cpp,
// the rest of the host in serve_host.cpp, the command itself in serve.cpp.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint/kinds.h"
#include "os/passwd.h"
#include "os/tls.h"
#include "proto/trafficlog.h"
#include "session/loop.h"

namespace tool {
namespace serving {

using steady = std::chrono::steady_clock;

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
    endpoint listen;     // as written, for messages
    listen_options how;  // where and how to listen (its host, port, ,telnet)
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
extern char kPokeTag, kListenTag, kCheckedTag;

}  // namespace serving
}  // namespace tool
