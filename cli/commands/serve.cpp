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
#include "commands/serve_host.h"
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

using namespace serving;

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

// listen:[ADDRESS:]PORT[,telnet], read as bridge reads it.
bool parse_listen(const std::string& text, options& o, std::string& error) {
    if (!parse(text, {}, o.listen, error)) return false;
    o.how = std::get<listen_options>(o.listen.options);
    if (o.how.rfc2217) {
        error = "listen: ,rfc2217 wants a serial line, which serve does not have";
        return false;
    }
    // The options are the bridge's, read by the same parser; these two join
    // callers to one other side, where serve gives each its own program.
    if (o.how.keep) {
        error = std::string("listen: ,") +
                (o.how.http                          ? "http"
                 : o.how.share != share_policy::none ? "share"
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
    if (o.how.telnet && !o.relay) {
        error = "listen:...,telnet needs --relay: the host filters only what it carries";
        return false;
    }
    if ((o.how.tls.on || !o.how.users.empty()) && !o.relay) {
        error = std::string("listen:...,") + (o.how.tls.on ? "tls" : "users=") +
                " needs --relay: the host holds the caller's " +
                (o.how.tls.on ? "TLS session" : "login") + ", not the program";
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
    if (o.how.tls.on && !(o.tls = tls::context::server(o.how.tls, error))) {
        std::fprintf(stderr, "comlink: serve: %s: %s\n", quoted(o.listen.text).c_str(),
                     error.c_str());
        return 1;
    }
    if (!o.how.users.empty() && !(o.book = open_login_book(o.how.users, error))) {
        std::fprintf(stderr, "comlink: serve: %s: %s\n", quoted(o.listen.text).c_str(),
                     error.c_str());
        return 1;
    }
    if (listener < 0) {
        listener = listen_on(o.how.at.host, o.how.at.port, SOMAXCONN, stop, error);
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
