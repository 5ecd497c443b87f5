// listen:...,keep and listen:...,share: a listener that stays, its clients
// one side of the session together.
//
// ,keep serves one client at a time and the next after it, the other side
// (the port and its settings) kept open between them; a client that comes
// meanwhile is told who holds the port. ,share lets every client join: what
// the other side sends goes to all of them, and the policy says whose typing
// goes to it (one: the first client writes and the others watch until it
// leaves or a watcher takes over with Ctrl+T; all: everyone's).
//
// The clients live in an epoll set of the side's own, whose descriptor is
// the side's in_fd: the session's loop sees it readable whenever a client
// needs anything (a new one, input, room for its output), and read() serves
// them. The other side's output is kept once (escaped when the listener
// speaks telnet) in a ring that every client reads at its own place; a
// client that stays a bound behind is dropped, so a stalled client never
// slows the line or the others, and the memory does not grow with the
// number of clients.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "endpoint/kinds.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/resolve.h"
#include "os/signals.h"

namespace tool {
namespace {

constexpr std::size_t kBehind = 4 << 20;    // a client's queue, at most
constexpr std::size_t kToDevice = 1 << 16;  // typing gathered for the other side
constexpr unsigned char kTakeOver = 0x14;   // Ctrl+T from a watcher

// The other side's output, as one stream that clients read at their own
// places (absolute offsets).
struct ring {
    telnet::bytes buf;
    unsigned long long start = 0;  // the offset of buf[0]
    unsigned long long end() const { return start + buf.size(); }
    void add(const unsigned char* p, std::size_t n) { buf.insert(buf.end(), p, p + n); }
    // Keeps the last keep bytes at least, trimming only once twice that
    // waits, so that trimming costs little per byte.
    void trim(std::size_t keep) {
        if (buf.size() <= 2 * keep) return;
        std::size_t cut = buf.size() - keep;
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(cut));
        start += cut;
    }
};

struct client {
    int fd = -1;
    std::string peer;
    std::unique_ptr<telnet::filter> tn;
    telnet::bytes own;  // the command's lines and telnet answers, for this client alone
    std::size_t own_off = 0;
    unsigned long long pos = 0;  // where it reads the output ring
    bool writer = false;
    bool told_watching = false;  // its typing was refused once, and it was told why
    std::time_t joined = 0;
    bool want_out = false;  // registered for room
};

class hub : public opened {
public:
    hub(const endpoint& e, int listen_fd, std::string where)
        : e_(e), listen_fd_(listen_fd), where_(std::move(where)) {}
    ~hub() override {
        while (!clients_.empty()) drop(clients_.front(), nullptr);
        sweep();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (in_fd >= 0) ::close(in_fd);
    }

    bool connect(std::string& error, const std::atomic<int>&) override {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            error = quoted(name) + ": epoll: " + cause(errno);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the listener
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd_, &ev);
        in_fd = ep;
        auto p = std::make_unique<TPipe>();  // for Abort; the side's I/O is its own
        link = std::move(p);
        std::fprintf(stderr, "comlink: listening on %s (%s)\n", where_.c_str(),
                     e_.share == share_policy::none  ? "keep"
                     : e_.share == share_policy::all ? "share, all write"
                                                     : "share, one writes");
        return true;
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        serve();
        // One writer's bytes a read, so that the log can name whose they are.
        if (to_device_.empty()) return 0;
        segment& front = to_device_.front();
        std::size_t k = front.bytes.size() < n ? front.bytes.size() : n;
        std::memcpy(p, front.bytes.data(), k);
        front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<long>(k));
        author_ = front.author;
        waiting_ -= k;
        if (front.bytes.empty()) to_device_.erase(to_device_.begin());
        return k;
    }
    bool authors() const override { return true; }
    std::string author() const override { return author_; }
    input check_input(short) override { return input::open; }  // clients come and go
    std::size_t held() override { return waiting_; }
    std::size_t room(bool) override { return SIZE_MAX; }
    bool output_lost() override { return false; }
    bool gone() override { return link->Abort != 0; }

    // What the other side sends: once into the ring (and its escaped twin),
    // from which every client takes it.
    std::size_t send(const unsigned char* p, std::size_t n) override {
        std::size_t keep = kBehind > e_.history ? kBehind : e_.history;
        // Room for what is kept and a chunk more, once: the ring never moves.
        if (output_.buf.capacity() == 0) output_.buf.reserve(2 * keep + (256 << 10));
        if (e_.telnet) {
            escaped_buf_.clear();
            telnet::filter::to_peer(p, n, escaped_buf_);
            output_.add(escaped_buf_.data(), escaped_buf_.size());
        } else {
            output_.add(p, n);
        }
        // Those that stay too far behind go first; then everyone takes what
        // its socket takes.
        std::vector<client*> all = clients_;
        for (client* c : all) {
            unsigned long long behind = output_.end() - c->pos;
            if (behind > kBehind) {
                std::fprintf(stderr, "comlink: %s dropped: %llu bytes behind\n", c->peer.c_str(),
                             behind);
                drop(c, "it fell behind");
            }
        }
        for (client* c : all)
            if (alive(c)) flush(c);
        output_.trim(keep);
        return n;
    }

    // Clients are served in ticks too, while the session reads nothing from
    // this side (the other side takes its time).
    bool needs_tick() override { return !clients_.empty(); }
    bool tick() override {
        serve();
        return false;
    }

private:
    void serve() {
        epoll_event events[64];
        int n = epoll_wait(in_fd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<client*>(events[i].data.ptr);
            if (!c) {
                accept_clients();
                continue;
            }
            if (!alive(c)) continue;
            if (events[i].events & EPOLLOUT) {
                if (!flush(c)) continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) hear(c);
        }
        sweep();
    }

    bool alive(client* c) const {
        for (client* x : clients_)
            if (x == c) return true;
        return false;
    }

    void accept_clients() {
        for (int k = 0; k < 8; ++k) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            std::string peer = address_text(reinterpret_cast<sockaddr*>(&sa), len);
            if (std::string why = refusal(); !why.empty()) {
                std::string line = "comlink: " + why + "\r\n";
                ssize_t w = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                (void)w;  // a caller that is refused gets what fits
                ::close(fd);
                std::fprintf(stderr, "comlink: %s turned away: %s\n", peer.c_str(), why.c_str());
                continue;
            }
            join(fd, peer);
        }
    }

    std::string refusal() const {
        if (e_.share == share_policy::none && !clients_.empty())
            return "the port is busy, held by " + clients_.front()->peer + " since " +
                   clock_text(clients_.front()->joined, false);
        if (e_.max_clients && clients_.size() >= e_.max_clients)
            return "the session is full (" + std::to_string(clients_.size()) + " clients)";
        return {};
    }

    void join(int fd, const std::string& peer) {
        auto* c = new client;
        c->fd = fd;
        c->peer = peer;
        c->joined = std::time(nullptr);
        c->writer = e_.share != share_policy::one || writer() == nullptr;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(in_fd, EPOLL_CTL_ADD, fd, &ev);
        clients_.push_back(c);
        if (e_.telnet) {
            c->tn = std::make_unique<telnet::filter>(telnet::filter::role::server);
            c->tn->start(c->own);
            c->tn->request_local(telnet::OPT_BINARY, true, c->own);
            c->tn->request_remote(telnet::OPT_BINARY, true, c->own);
        }
        std::fprintf(stderr, "comlink: connection from %s%s\n", peer.c_str(),
                     e_.share == share_policy::one && !c->writer ? " (watching)" : "");
        if (e_.share != share_policy::none) {
            std::string state = c->writer ? "writes" : "watches";
            tell_others(c, peer + " joined and " + state);
            std::string who = e_.share == share_policy::one && !c->writer
                                  ? "; " + writer()->peer + " writes; Ctrl+T takes over"
                                  : "";
            tell(c, "joined as " + std::string(c->writer ? "the writer" : "a watcher") + who);
        }
        // What the line said last, so that the prompt shows.
        ring& r = output_;
        unsigned long long back = e_.history < r.buf.size() ? e_.history : r.buf.size();
        c->pos = r.end() - back;
        flush(c);
    }

    client* writer() const {
        for (client* c : clients_)
            if (c->writer) return c;
        return nullptr;
    }

    // One client's input: the writer's goes to the other side.
    void hear(client* c) {
        unsigned char buf[4096];
        while (waiting_ < kToDevice) {
            ssize_t r = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                drop(c, nullptr);
                return;
            }
            telnet::bytes data, answers;
            if (c->tn) {
                c->tn->from_peer(buf, static_cast<std::size_t>(r), data, answers);
                c->own.insert(c->own.end(), answers.begin(), answers.end());
            } else {
                data.assign(buf, buf + r);
            }
            if (c->writer) {
                if (to_device_.empty() || to_device_.back().author != c->peer)
                    to_device_.push_back(segment{c->peer, {}});
                to_device_.back().bytes.insert(to_device_.back().bytes.end(), data.begin(),
                                               data.end());
                waiting_ += data.size();
            } else {
                for (unsigned char b : data)
                    if (b == kTakeOver) {
                        take_over(c);
                        break;
                    }
                if (!c->writer && !data.empty() && !c->told_watching) {
                    c->told_watching = true;
                    tell(c, "you are watching: " + writer()->peer +
                                " writes; what you type is not sent (Ctrl+T takes over)");
                }
            }
            if (!flush(c)) return;
        }
    }

    void take_over(client* c) {
        client* was = writer();
        if (was) {
            was->writer = false;
            was->told_watching = false;
            tell(was, c->peer + " took over; you are watching (Ctrl+T takes over)");
            flush(was);
        }
        c->writer = true;
        tell(c, "you write now");
        tell_others(c, c->peer + " writes now", was);
        std::fprintf(stderr, "comlink: %s took over\n", c->peer.c_str());
    }

    // A line of the command's own to a client, apart from the line's output.
    void tell(client* c, const std::string& what) {
        std::string line = "\r\ncomlink: " + what + "\r\n";
        c->own.insert(c->own.end(), line.begin(), line.end());
    }
    void tell_others(client* c, const std::string& what, client* also_not = nullptr) {
        std::vector<client*> all = clients_;
        for (client* x : all)
            if (x != c && x != also_not && alive(x)) {
                tell(x, what);
                flush(x);
            }
    }

    // Sends what waits for c as far as its socket takes it, its own lines
    // first; false when c was dropped.
    bool flush(client* c) {
        ring& r = output_;
        for (;;) {
            const unsigned char* from;
            std::size_t n;
            bool own = c->own_off < c->own.size();
            if (own) {
                from = c->own.data() + c->own_off;
                n = c->own.size() - c->own_off;
            } else if (c->pos < r.end()) {
                from = r.buf.data() + (c->pos - r.start);
                n = static_cast<std::size_t>(r.end() - c->pos);
            } else {
                break;
            }
            ssize_t w = ::send(c->fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (w <= 0) {
                drop(c, nullptr);
                return false;
            }
            if (own) {
                c->own_off += static_cast<std::size_t>(w);
                if (c->own_off == c->own.size()) {
                    c->own.clear();
                    c->own_off = 0;
                }
            } else {
                c->pos += static_cast<std::size_t>(w);
            }
        }
        bool want = c->own_off < c->own.size() || c->pos < r.end();
        if (want != c->want_out) {
            epoll_event ev{};
            ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
            ev.data.ptr = c;
            epoll_ctl(in_fd, EPOLL_CTL_MOD, c->fd, &ev);
            c->want_out = want;
        }
        return true;
    }

    // Takes c out (its socket closed at the next sweep); the longest waiting
    // watcher writes after a writer that left.
    void drop(client* c, const char* why) {
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (clients_[i] == c) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
                break;
            }
        if (in_fd >= 0) epoll_ctl(in_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        if (why) {
            std::string line = "\r\ncomlink: dropped: " + std::string(why) + "\r\n";
            ssize_t w = ::send(c->fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)w;
        }
        ::close(c->fd);
        std::fprintf(stderr, "comlink: %s left\n", c->peer.c_str());
        bool was_writer = c->writer;
        std::string peer = c->peer;
        gone_.push_back(c);
        if (e_.share == share_policy::none) return;
        tell_others(c, peer + " left");
        if (was_writer && e_.share == share_policy::one && !clients_.empty()) {
            client* next = clients_.front();  // the longest waiting
            next->writer = true;
            tell(next, "you write now");
            tell_others(next, next->peer + " writes now");
            flush(next);
        }
    }

    void sweep() {
        for (client* c : gone_) delete c;
        gone_.clear();
    }

    endpoint e_;
    int listen_fd_;
    std::string where_;
    std::vector<client*> clients_;  // in the order they came
    std::vector<client*> gone_;
    // Typing for the other side, by writer, in the order it came.
    struct segment {
        std::string author;
        telnet::bytes bytes;
    };
    std::vector<segment> to_device_;
    std::size_t waiting_ = 0;
    std::string author_;  // whose bytes the last read gave
    ring output_;         // escaped for telnet when the listener speaks it
    telnet::bytes escaped_buf_;
};

}  // namespace

std::unique_ptr<opened> open_share(const endpoint& e, int listen_fd, const std::string& where) {
    auto out = std::make_unique<hub>(e, listen_fd, where);
    out->name = e.text;
    return out;
}

}  // namespace tool
