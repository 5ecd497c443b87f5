// serve's greeting: a caller of a port with ,tls or ,users= goes through
// the connection stack (its TLS handshake, its login) in its worker's loop
// before it takes a slot of --max and gets a program; those past the bounds
// of callers being greeted are turned away.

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
namespace serving {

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
    if (o_.how.telnet) c->net->speak_telnet(telnet::filter::role::server);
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

}  // namespace serving
}  // namespace tool
