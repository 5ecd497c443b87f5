// listen:...,keep, listen:...,share and listen:...,http: a listener that
// stays, its clients one side of the session together.
//
// ,keep serves one client at a time and the next after it, the other side
// (the port and its settings) kept open between them; a client that comes
// meanwhile is told who holds the port. ,share lets every client join: what
// the other side sends goes to all of them, and the policy says whose typing
// goes to it (one: the first client writes and the others watch until it
// leaves or a watcher takes over; all: everyone's).
//
// ,http serves a web terminal on the same port: a connection whose first
// bytes are an HTTP request gets the page, its files, or a WebSocket that
// joins the session; one that sends anything else, or nothing for a quarter
// of a second, is a telnet or raw client as without ,http.
//
// The clients live in an epoll set of the side's own, whose descriptor is
// the side's in_fd: the session's loop sees it readable whenever a client
// needs anything (a new one, input, room for its output), and read() serves
// them. Typing taken in while the session did not ask (in a tick) keeps an
// eventfd in the set signalled until it is read: it never waits unseen. The
// other side's output is kept once in a ring that every client reads at its
// own place (and once more, escaped, for telnet clients); a client that
// stays a bound behind is dropped, so a stalled client never slows the line
// or the others, and the memory does not grow with the number of clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/kinds.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/notice.h"
#include "os/resolve.h"
#include "os/signals.h"
#include "proto/web.h"
#include "web/assets.h"

namespace tool {
namespace {

constexpr std::size_t kBehind = 4 << 20;    // a client's queue, at most
constexpr std::size_t kToDevice = 1 << 16;  // typing gathered for the other side
constexpr unsigned char kTakeOver = 0x14;   // Ctrl+T from a watcher
constexpr std::size_t kCallers = 64;        // connections not yet in the session, at most
constexpr std::size_t kCallersFrom = 16;    // and of those, from one address
constexpr int kSniffMs = 250;      // for a connection's first bytes, when ,http tells them apart
constexpr int kRequestMs = 10000;  // for a whole request head
constexpr int kCloseMs = 2000;     // for the far end's close, once ours is sent
constexpr std::size_t kMaxFrame = 1 << 20;           // a WebSocket frame from a browser, at most
constexpr std::size_t kMaxMessage = 1 << 20;         // and a whole message
constexpr std::size_t kFrameOut = 1 << 16;           // output framed for a browser at a time
constexpr long long kLoginMs = 60000;                // for a whole login
constexpr long long kCookieMs = 12LL * 3600 * 1000;  // a browser's login lasts
constexpr std::size_t kMaxForm = 4096;               // a login form's body, at most
constexpr std::size_t kEarly = 4096;  // typed ahead during a password's check, at most
const char kCookie[] = "comlink_session";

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

// What a connection is: one in its TLS handshake, one whose kind is still being told by its first
// bytes, an HTTP request, a telnet or raw client, a browser's WebSocket.
enum class role { securing, sniffing, http, login, stream, web };

struct client {
    int fd = -1;
    std::string peer;
    std::string from;            // the address it counts under among callers
    unsigned long long seq = 0;  // the order it came in
    role r = role::stream;
    std::unique_ptr<telnet::filter> tn;
    std::unique_ptr<web::reader> ws;
    // TLS: the connection, and what was taken for it from the queues above
    // and waits to go (a write that waits is retried with the same bytes).
    std::unique_ptr<tls::conn> tls;
    telnet::bytes tls_out;
    std::size_t tls_off = 0;
    // users=: the login of a telnet or raw client, under way, and what it
    // typed after a password while that is checked.
    std::unique_ptr<caller_login> dialog;
    telnet::bytes early;
    // users=, web: a login form's password under check, and the name.
    std::shared_ptr<login_check> web_check;
    std::string web_name;
    bool logged_in = false;
    bool nudged = false;  // sniffing: said nothing, and was offered telnet (users=)
    std::string user;     // web: whom the request's cookie names
    telnet::bytes own;    // the command's lines, answers and responses, for this client alone
    std::size_t own_off = 0;
    unsigned long long pos = 0;  // where it reads its output ring
    bool writer = false;
    bool view = false;           // a browser tab that only views
    bool told_watching = false;  // its typing was refused once, and it was told why
    std::time_t joined = 0;
    bool want_out = false;  // registered for room
    bool dead = false;      // closed; deleted at the next sweep
    // Not yet in the session, or out of it and closing.
    std::string head;        // sniffing, http: what came so far
    long long deadline = 0;  // sniffing, http, closing: when it is given up
    bool closing = false;    // sends what waits for it, then closes
    bool shut = false;       // closing: its sending side is shut, its end awaited
    // web: the frame of ring output under way (its header, what is left of it).
    unsigned char hdr[10];
    std::size_t hdr_len = 0, hdr_off = 0, frame_left = 0;

    unsigned long long typed = 0;  // bytes it typed, for a host's status
    unsigned long long first = 0;  // where it began reading its ring
};

// True when pos falls between the two bytes of a doubled IAC in the
// escaped ring (an odd run of IACs ends just before it): a line of the
// command's own may not go there, nor may a client start reading there.
bool mid_pair(const ring& r, unsigned long long pos) {
    std::size_t run = 0;
    while (pos > r.start + run && r.buf[pos - r.start - run - 1] == telnet::IAC) ++run;
    return run % 2 == 1;
}

// True when the listener is bound to a loopback address (whatever name it
// was given): a browser can reach it only from this machine, and by the
// loopback names alone unless a name was pointed here.
bool on_loopback(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        return ntohl(in->sin_addr.s_addr) >> 24 == 127;
    }
    if (sa.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// The address a caller counts under, as bytes: an IPv6 one by its /64
// network, which one host may hold whole.
std::string caller_address(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), 4);
    }
    if (sa.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
        const char* b = reinterpret_cast<const char*>(a.s6_addr);
        return IN6_IS_ADDR_V4MAPPED(&a) ? std::string(b + 12, 4) : std::string(b, 8) + "/64";
    }
    return {};
}

bool has_param(const std::string& query, const std::string& name) {
    std::size_t b = 0;
    while (b <= query.size()) {
        std::size_t e = query.find('&', b);
        if (e == std::string::npos) e = query.size();
        std::string p = query.substr(b, e - b);
        if (p == name || p.rfind(name + "=", 0) == 0) return true;
        b = e + 1;
    }
    return false;
}

class hub;
// The shared listeners of one port that keep one writer among all their
// clients (a host's port with several listeners); they run on one thread.
struct writer_seat {
    std::vector<hub*> hubs;
};

class hub : public opened {
public:
    hub(const endpoint& e, int listen_fd, std::string where, std::shared_ptr<tls::context> tls,
        std::shared_ptr<login_book> book)
        : e_(e),
          listen_fd_(listen_fd),
          where_(std::move(where)),
          tls_(std::move(tls)),
          book_(std::move(book)) {
        loopback_ = on_loopback(listen_fd_);
    }
    ~hub() override {
        if (seat_) {  // its clients' leaving hands the writing to no listener
            auto& all = seat_->hubs;
            all.erase(std::remove(all.begin(), all.end(), this), all.end());
            seat_.reset();
        }
        unwatch_other_side(watch_);
        while (!clients_.empty()) drop(clients_.front(), nullptr);
        for (client* c : callers_) close_now(c);
        callers_.clear();
        sweep();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (typed_fd_ >= 0) ::close(typed_fd_);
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
        if (book_) wake_ = std::make_shared<waker>();
        if (wake_ && wake_->fd() >= 0) {
            ev.data.ptr = &wake_;  // a password's check was answered (else a tick finds it)
            epoll_ctl(ep, EPOLL_CTL_ADD, wake_->fd(), &ev);
        }
        in_fd = ep;
        typed_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (typed_fd_ < 0) {
            error = quoted(name) + ": eventfd: " + cause(errno);
            return false;
        }
        ev.data.ptr = &typed_fd_;
        epoll_ctl(ep, EPOLL_CTL_ADD, typed_fd_, &ev);
        auto p = std::make_unique<TPipe>();  // for Abort; the side's I/O is its own
        link = std::move(p);
        std::string how = e_.share == share_policy::none  ? "keep"
                          : e_.share == share_policy::all ? "share, all write"
                                                          : "share, one writes";
        if (tls_) how += ", TLS";
        if (e_.http) how += ", web terminal at " + scheme() + "://" + where_ + "/";
        std::fprintf(stderr, "comlink: listening on %s (%s)\n", where_.c_str(), how.c_str());
        if (book_) how += ", logins";
        // The other side going and coming back is told to every client, and
        // the page shows it.
        watch_ = watch_other_side([this](bool back, const std::string& what) {
            other_here_ = back;
            tell_others(nullptr, what);
            states();
        });
        if (e_.http && !loopback_ && !book_)
            std::fprintf(stderr,
                         "comlink: warning: the web terminal on %s is open to anyone who can "
                         "reach it: it asks for no login\n",
                         where_.c_str());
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
        mark_typed();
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
        bool plain = !e_.telnet || e_.http;  // raw and browser clients read it as it is
        // Room for what is kept and a chunk more, once: the ring never moves.
        if (plain) {
            if (output_.buf.capacity() == 0) output_.buf.reserve(2 * keep + (256 << 10));
            output_.add(p, n);
        }
        if (e_.telnet) {
            if (escaped_.buf.capacity() == 0) escaped_.buf.reserve(2 * keep + (256 << 10));
            escaped_buf_.clear();
            telnet::filter::to_peer(p, n, escaped_buf_);
            escaped_.add(escaped_buf_.data(), escaped_buf_.size());
        }
        // Those that stay too far behind go first; then everyone takes what
        // its socket takes.
        std::vector<client*> all = clients_;
        for (client* c : all) {
            unsigned long long behind = ring_of(c).end() - c->pos;
            if (behind > kBehind) {
                std::fprintf(stderr, "comlink: %s dropped: %llu bytes behind\n", c->peer.c_str(),
                             behind);
                drop(c, "it fell behind");
            }
        }
        for (client* c : all)
            if (!c->dead && !c->closing) flush(c);
        output_.trim(keep);
        escaped_.trim(keep);
        return n;
    }

    // Clients are served in ticks too, while the session reads nothing from
    // this side (the other side takes its time); connections not yet in the
    // session are given up there when their time is out.
    bool needs_tick() override { return !clients_.empty() || !callers_.empty(); }
    bool tick() override {
        serve();
        long long now = now_ms();
        std::vector<client*> all = callers_;
        std::vector<client*> in = clients_;
        for (client* c : in)
            if (!c->dead && c->tls && c->tls->buffered() && waiting_ < kToDevice) hear(c);
        for (client* c : all) {
            if (!c->dead && c->dialog && now < c->deadline) {
                c->dialog->step(c->own);
                login_moved(c);
            }
            if (!c->dead && c->web_check && c->web_check->answered.load(std::memory_order_acquire))
                web_checked(c);
            if (!c->dead && c->dialog) flush(c);
            if (c->dead || now < c->deadline) continue;
            if (c->r == role::login) {
                std::fprintf(stderr, "comlink: %s: no login in %lld s\n", c->peer.c_str(),
                             kLoginMs / 1000);
                tell(c, "no login in time");
                c->dialog.reset();
                answer_and_close(c);
            } else if (c->r == role::securing) {
                std::fprintf(stderr, "comlink: %s: the TLS handshake timed out\n", c->peer.c_str());
                finish(c);
            } else if (c->r == role::sniffing && book_ && !c->nudged) {
                // A login's prompt would go to a browser's spare connection
                // as well, which the browser then takes for its next
                // request: a caller that says nothing is asked first. A
                // telnet client answers telnet's offers; a raw one is asked
                // by its first key.
                c->nudged = true;
                c->deadline = now_ms() + kLoginMs;
                if (e_.telnet) speak_telnet(c);
                flush(c);
            } else if (c->r == role::sniffing && c->nudged) {
                finish(c);  // nothing in a login's time
            } else if (c->r == role::sniffing) {
                become_stream(c);  // it said nothing: a telnet or raw client
            } else if (c->closing) {
                finish(c);
            } else {
                std::fprintf(stderr, "comlink: %s sent no whole request in time\n",
                             c->peer.c_str());
                answer(c, web::response(408, "Request Timeout", "text/plain", "too slow\n"));
            }
        }
        sweep();
        mark_typed();
        return false;
    }

    void greet(const std::string& text) { banner_ = text; }
    void join_seat(std::shared_ptr<writer_seat> s) {
        seat_ = std::move(s);
        seat_->hubs.push_back(this);
    }
    std::vector<share_client> snapshot() const {
        std::vector<share_client> out;
        for (const client* c : clients_) {
            share_client s;
            s.id = c->seq;
            s.peer = c->peer;
            if (c->r == role::web)
                s.user = c->user;
            else if (c->logged_in)
                s.user = c->peer.substr(0, c->peer.find('@'));
            s.writer = c->writer;
            s.web = c->r == role::web;
            s.joined = c->joined;
            s.typed = c->typed;
            s.shown = c->pos - c->first;
            out.push_back(s);
        }
        return out;
    }
    bool kick(unsigned long long id, const std::string& why) {
        for (client* c : clients_)
            if (c->seq == id) {
                std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), why.c_str());
                drop(c, why.c_str());
                sweep();
                return true;
            }
        return false;
    }

private:
    ring& ring_of(client* c) { return c->tn ? escaped_ : output_; }
    std::string scheme() const { return tls_ ? "https" : "http"; }

    // The typing that waits for the other side keeps in_fd readable: the
    // session asks for it at once, whoever took it in. A read that takes the
    // last of it puts in_fd back to the sockets' own state.
    void mark_typed() {
        bool want = !to_device_.empty();
        if (want == typed_marked_) return;
        if (want) {
            eventfd_write(typed_fd_, 1);
        } else {
            eventfd_t v;
            eventfd_read(typed_fd_, &v);
        }
        typed_marked_ = want;
    }

    void serve() {
        epoll_event events[64];
        int n = epoll_wait(in_fd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &typed_fd_) continue;
            if (events[i].data.ptr == &wake_) {
                answers();
                continue;
            }
            auto* c = static_cast<client*>(events[i].data.ptr);
            if (!c) {
                accept_clients();
                continue;
            }
            if (c->dead) continue;
            if (c->r == role::securing) {
                secure(c);
                continue;
            }
            if (events[i].events & EPOLLOUT) {
                if (!flush(c)) continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) hear(c);
        }
        sweep();
    }

    void accept_clients() {
        for (int k = 0; k < 8; ++k) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            auto* c = new client;
            c->fd = fd;
            c->peer = address_text(reinterpret_cast<sockaddr*>(&sa), len);
            c->from = caller_address(sa);
            c->seq = ++callers_seen_;
            c->joined = std::time(nullptr);
            if (!e_.http && !tls_ && !book_) {
                admit_stream(c);
                continue;
            }
            if (std::string why = make_room(c); !why.empty()) {
                std::fprintf(stderr, "comlink: %s turned away: %s\n", c->peer.c_str(), why.c_str());
                // A caller of a plain login can be told; a TLS or web one
                // could read nothing of it.
                if (!e_.http && !tls_) say_now(c, "comlink: " + why + "; try again later\r\n");
                ::close(fd);
                delete c;
                continue;
            }
            if (!e_.http && !tls_) {
                admit_stream(c);  // to its login, among the callers
                continue;
            }
            callers_.push_back(c);
            watch(c, EPOLL_CTL_ADD, false);
            if (tls_) {
                c->r = role::securing;
                c->deadline = now_ms() + tls::kHandshakeMs;
                c->tls = std::make_unique<tls::conn>(tls_, fd, c->peer);
                secure(c);
            } else {
                sniff(c);
            }
        }
    }

    // Room among the callers for c, which comes now; empty when there is,
    // else why not. Each address has a share of the places (a handshake
    // holds one for 10 s, a login for 60 s), and once all are taken the
    // oldest caller of the address that holds most goes, so that the
    // callers of one address never keep out those of another.
    std::string make_room(client* c) {
        std::map<std::string, std::size_t> holds;
        std::size_t all = 0;
        for (client* x : callers_)
            if (!x->dead) {
                ++holds[x->from];
                ++all;
            }
        std::size_t mine = holds[c->from];
        if (mine >= kCallersFrom)
            return std::to_string(mine) + " connections from its address wait already";
        if (all < kCallers) return {};
        client* oldest = nullptr;  // of the address that holds most
        std::size_t most = 0;
        for (client* x : callers_) {
            if (x->dead) continue;
            std::size_t n = holds[x->from];
            if (!oldest || n > most || (n == most && x->seq < oldest->seq)) {
                most = n;
                oldest = x;
            }
        }
        if (!oldest || most <= mine)
            return std::to_string(all) + " connections wait already, none from a busier address";
        std::fprintf(stderr, "comlink: %s dropped for %s: the oldest of %zu from its address\n",
                     oldest->peer.c_str(), c->peer.c_str(), most);
        if (oldest->r == role::login) say_now(oldest, "\r\ncomlink: too many callers wait\r\n");
        finish(oldest);
        return {};
    }

    // A connection whose kind its first bytes tell, with ,http.
    void sniff(client* c) {
        c->r = role::sniffing;
        c->deadline = now_ms() + kSniffMs;
    }

    // One step of a client's TLS handshake; once it is done, the client is
    // what it would be over TCP. A client that fails (plain text, no
    // certificate) is answered nothing and closed.
    void secure(client* c) {
        tls::status st = c->tls->handshake();
        if (st == tls::status::again) {
            if (c->tls->wants_write() != c->want_out)
                watch(c, EPOLL_CTL_MOD, c->tls->wants_write());
            return;
        }
        if (st != tls::status::ok) {
            std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), c->tls->why().c_str());
            finish(c);
            return;
        }
        std::string subject = c->tls->peer_subject();
        if (!subject.empty())
            std::fprintf(stderr, "comlink: %s: TLS client certificate %s\n", c->peer.c_str(),
                         subject.c_str());
        if (c->want_out) watch(c, EPOLL_CTL_MOD, false);
        if (e_.http) {
            sniff(c);
            hear(c);  // what came with the handshake
            return;
        }
        leave_callers(c);
        epoll_ctl(in_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        admit_stream(c);
        if (!c->dead) hear(c);
    }

    // recv(2) for a client over TCP or TLS: bytes, 0 at the end (or a
    // failure, said), -1 with errno EAGAIN when nothing waits.
    ssize_t receive(client* c, unsigned char* buf, std::size_t n) {
        if (!c->tls) return ::recv(c->fd, buf, n, MSG_DONTWAIT);
        std::size_t got = 0;
        tls::status st = c->tls->read(buf, n, got);
        if (got) return static_cast<ssize_t>(got);
        if (st == tls::status::again) {
            errno = EAGAIN;
            return -1;
        }
        if (st == tls::status::failed)
            std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), c->tls->why().c_str());
        return 0;
    }

    // Sends what c's TLS connection holds; 1 once all went, 0 when it waits
    // for room, -1 when the connection failed.
    int drain_tls(client* c) {
        while (c->tls_off < c->tls_out.size()) {
            std::size_t sent = 0;
            tls::status st =
                c->tls->write(c->tls_out.data() + c->tls_off, c->tls_out.size() - c->tls_off, sent);
            c->tls_off += sent;
            if (st == tls::status::again) return 0;
            if (st != tls::status::ok) return -1;
        }
        c->tls_out.clear();
        c->tls_off = 0;
        return 1;
    }

    // A line to a client that is closed at once: what goes now goes.
    void say_now(client* c, const std::string& line) {
        if (!c->tls) {
            ssize_t w = ::send(c->fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)w;
            return;
        }
        c->tls_out.insert(c->tls_out.end(), line.begin(), line.end());
        drain_tls(c);
        c->tls->close_notify();
    }

    void watch(client* c, int op, bool out) {
        epoll_event ev{};
        ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
        ev.data.ptr = c;
        epoll_ctl(in_fd, op, c->fd, &ev);
        c->want_out = out;
    }

    std::string refusal() const {
        if (e_.share == share_policy::none && !clients_.empty())
            return "the port is busy, held by " + clients_.front()->peer + " since " +
                   clock_text(clients_.front()->joined, false);
        if (e_.max_clients && clients_.size() >= e_.max_clients)
            return "the session is full (" + std::to_string(clients_.size()) + " clients)";
        return {};
    }

    // A telnet or raw client: it joins, or is told why not and closed.
    void admit_stream(client* c) {
        if (book_ && !c->logged_in) {
            begin_login(c);
            return;
        }
        c->r = role::stream;
        if (std::string why = refusal(); !why.empty()) {
            say_now(c, "comlink: " + why + "\r\n");  // a caller that is refused gets what fits
            std::fprintf(stderr, "comlink: %s turned away: %s\n", c->peer.c_str(), why.c_str());
            close_now(c);
            return;
        }
        join(c);
    }

    // users=: a telnet or raw client logs in before it joins; meanwhile it
    // sees nothing of the session.
    void begin_login(client* c) {
        c->r = role::login;
        if (e_.telnet) speak_telnet(c);
        c->dialog =
            std::make_unique<caller_login>(book_, host_of(c->peer), c->tn != nullptr, wake_);
        c->deadline = now_ms() + kLoginMs;
        callers_.push_back(c);
        watch(c, EPOLL_CTL_ADD, false);
        c->dialog->start(c->own);
        flush(c);
    }

    // What a client typed while it logs in. What comes after a password
    // waits while that is checked (its socket is read all the same: the set
    // is level-triggered), a few lines' worth.
    void login_input(client* c, const unsigned char* p, std::size_t n) {
        std::size_t took = c->dialog->input(p, n, c->own);
        std::size_t keep = std::min(n - took, kEarly - std::min(kEarly, c->early.size()));
        c->early.insert(c->early.end(), p + took, p + took + keep);
        login_moved(c);
    }

    // The checks the worker answered, for every client that waits for one.
    void answers() {
        wake_->drain();
        std::vector<client*> all = callers_;
        for (client* c : all) {
            if (c->dead) continue;
            if (c->dialog) {
                c->dialog->step(c->own);
                login_moved(c);
            } else if (c->web_check && c->web_check->answered.load(std::memory_order_acquire)) {
                web_checked(c);
            }
        }
    }

    // After a client's dialog moved: what was typed ahead goes to its next
    // prompt, the log hears of it, and a client through joins.
    void login_moved(client* c) {
        while (!c->early.empty() && c->dialog->state() == login::dialog::state::asking) {
            std::size_t took = c->dialog->input(c->early.data(), c->early.size(), c->own);
            c->early.erase(c->early.begin(), c->early.begin() + static_cast<long>(took));
        }
        for (const std::string& note : c->dialog->take_notes())
            std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), note.c_str());
        login::dialog::state st = c->dialog->state();
        if (st == login::dialog::state::done) {
            std::fprintf(stderr, "comlink: %s: logged in as %s\n", c->peer.c_str(),
                         c->dialog->user().c_str());
            c->peer = c->dialog->user() + "@" + c->peer;
            c->dialog.reset();
            c->logged_in = true;
            leave_callers(c);
            epoll_ctl(in_fd, EPOLL_CTL_DEL, c->fd, nullptr);
            c->want_out = false;
            telnet::bytes early = std::move(c->early);
            c->early.clear();
            admit_stream(c);
            if (!c->dead && !c->closing) typing(c, early.data(), early.size());
        } else if (st == login::dialog::state::refused) {
            std::fprintf(stderr, "comlink: %s: login refused\n", c->peer.c_str());
            c->dialog.reset();
            answer_and_close(c);
        } else {
            // Typed before a failure's delay: not taken, as while it runs.
            if (st == login::dialog::state::waiting) c->early.clear();
            flush(c);
        }
    }

    void speak_telnet(client* c) {
        if (c->tn) return;
        c->tn = std::make_unique<telnet::filter>(telnet::filter::role::server);
        c->tn->start(c->own);
        c->tn->request_local(telnet::OPT_BINARY, true, c->own);
        c->tn->request_remote(telnet::OPT_BINARY, true, c->own);
    }

    // A connection that came with ,http and turned out not to be a browser.
    void become_stream(client* c) {
        leave_callers(c);
        std::string first = std::move(c->head);
        epoll_ctl(in_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        admit_stream(c);
        if (!c->dead && !first.empty())
            take_input(c, reinterpret_cast<const unsigned char*>(first.data()), first.size());
    }

    void leave_callers(client* c) {
        for (std::size_t i = 0; i < callers_.size(); ++i)
            if (callers_[i] == c) {
                callers_.erase(callers_.begin() + static_cast<long>(i));
                return;
            }
    }

    void join(client* c) {
        c->writer = !c->view && (e_.share != share_policy::one || any_writer() == nullptr);
        if (c->r == role::stream) watch(c, EPOLL_CTL_ADD, false);
        clients_.push_back(c);
        if (e_.telnet && c->r == role::stream) speak_telnet(c);
        // What the line said last, so that the prompt shows; set before
        // anything is sent to it.
        ring& r = ring_of(c);
        unsigned long long back = e_.history < r.buf.size() ? e_.history : r.buf.size();
        c->pos = r.end() - back;
        if (c->tn && c->pos < r.end() && mid_pair(r, c->pos)) ++c->pos;
        c->first = c->pos;
        if (!banner_.empty()) tell(c, banner_);
        const char* how = c->view ? " (viewing)" : !c->writer ? " (watching)" : "";
        std::fprintf(stderr, "comlink: connection from %s%s%s\n", c->peer.c_str(),
                     c->r == role::web ? ", web terminal" : "", how);
        if (e_.share != share_policy::none) {
            std::string state = c->writer ? "writes" : c->view ? "views" : "watches";
            tell_others(c, c->peer + " joined and " + state);
            client* w = any_writer();
            std::string who = e_.share == share_policy::one && !c->writer && w
                                  ? "; " + w->peer + " writes" + take_hint(c)
                                  : "";
            tell(c, "joined as " +
                        std::string(c->writer ? "the writer"
                                    : c->view ? "a viewer"
                                              : "a watcher") +
                        who);
        }
        states();
        flush(c);
    }

    std::string take_hint(client* c) const {
        if (c->view) return "";
        return c->r == role::web ? " (the Take over button takes over)" : " (Ctrl+T takes over)";
    }

    client* writer() const {
        for (client* c : clients_)
            if (c->writer) return c;
        return nullptr;
    }
    // The writer among every listener of the seat, this one's first.
    client* any_writer() const {
        if (client* w = writer()) return w;
        if (seat_)
            for (const hub* h : seat_->hubs)
                if (client* w = h != this ? h->writer() : nullptr) return w;
        return nullptr;
    }
    // The longest waiting client that may write writes now; false when none may.
    bool promote() {
        for (client* next : clients_) {
            if (next->view || next->dead) continue;
            next->writer = true;
            tell(next, "you write now");
            tell_others(next, next->peer + " writes now");
            flush(next);
            return true;
        }
        return false;
    }
    // Another listener's client took over: this one's writer watches now.
    void taken_over(const std::string& by) {
        client* was = writer();
        if (was) {
            was->writer = false;
            was->told_watching = false;
            tell(was, by + " took over; you are watching" + take_hint(was));
            flush(was);
        }
        tell_others(was, by + " writes now");
        states();
    }

    // Input on one connection, by what it is.
    void hear(client* c) {
        unsigned char buf[4096];
        // Typing waits in the socket while the other side is behind; the rest
        // is read as it comes.
        while (waiting_ < kToDevice || c->closing || c->r == role::sniffing || c->r == role::http ||
               c->r == role::login) {
            ssize_t r = receive(c, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r <= 0) {
                if (c->closing || c->r == role::sniffing || c->r == role::http ||
                    c->r == role::login)
                    finish(c);
                else
                    drop(c, nullptr);
                return;
            }
            std::size_t n = static_cast<std::size_t>(r);
            if (c->closing) continue;  // what comes after our close is not read
            switch (c->r) {
                case role::sniffing:
                    c->head.append(reinterpret_cast<char*>(buf), n);
                    if (web::is_request(reinterpret_cast<const unsigned char*>(c->head.data()),
                                        c->head.size())) {
                        c->r = role::http;
                        c->deadline = now_ms() + kRequestMs;
                        if (!request_head(c)) return;
                    } else if (!web::may_be_request(
                                   reinterpret_cast<const unsigned char*>(c->head.data()),
                                   c->head.size())) {
                        become_stream(c);
                        return;  // its input is read again as a client's
                    }
                    break;
                case role::http:
                    if (c->web_check) break;  // one request at a time
                    c->head.append(reinterpret_cast<char*>(buf), n);
                    if (!request_head(c)) return;
                    break;
                case role::stream:
                case role::login: take_input(c, buf, n); break;
                case role::securing: break;
                case role::web:
                    c->ws->add(buf, n);
                    if (!messages(c)) return;
                    break;
            }
            if (c->dead) return;
            if (!flush(c)) return;
        }
    }

    // A telnet or raw client's bytes: the writer's go to the other side.
    void take_input(client* c, const unsigned char* p, std::size_t n) {
        telnet::bytes data, answers;
        if (c->tn) {
            c->tn->from_peer(p, n, data, answers);
            c->own.insert(c->own.end(), answers.begin(), answers.end());
        } else {
            data.assign(p, p + n);
        }
        if (c->r == role::login) {
            if (!data.empty()) login_input(c, data.data(), data.size());
            return;
        }
        typing(c, data.data(), data.size());
    }

    void typing(client* c, const unsigned char* p, std::size_t n) {
        if (n == 0) return;
        c->typed += n;
        if (c->writer) {
            if (to_device_.empty() || to_device_.back().author != c->peer)
                to_device_.push_back(segment{c->peer, {}});
            to_device_.back().bytes.insert(to_device_.back().bytes.end(), p, p + n);
            waiting_ += n;
            return;
        }
        if (!c->view && c->r == role::stream && std::memchr(p, kTakeOver, n)) {
            take_over(c);
            return;
        }
        if (!c->told_watching) {
            c->told_watching = true;
            client* w = any_writer();
            tell(c, c->view ? std::string("this tab only views; what you type is not sent")
                            : "you are watching: " + (w ? w->peer : std::string("nobody")) +
                                  " writes; what you type is not sent" + take_hint(c));
        }
    }

    void take_over(client* c) {
        if (e_.share != share_policy::one || c->writer || c->view) return;
        client* was = writer();
        if (was) {
            was->writer = false;
            was->told_watching = false;
            tell(was, c->peer + " took over; you are watching" + take_hint(was));
            flush(was);
        }
        if (seat_)
            for (hub* h : seat_->hubs)
                if (h != this) h->taken_over(c->peer);
        c->writer = true;
        tell(c, "you write now");
        tell_others(c, c->peer + " writes now", was);
        std::fprintf(stderr, "comlink: %s took over\n", c->peer.c_str());
        states();
    }

    // ---- HTTP and the WebSocket ----

    // Reads the request head that c has sent so far and answers it once it
    // is whole; false when c is done with (answered and closing, or joined
    // and its input read elsewhere).
    bool request_head(client* c) {
        web::request req;
        std::size_t used = 0;
        std::string why;
        web::parsed p = web::parse_request(c->head.data(), c->head.size(), req, used, why);
        if (p == web::parsed::incomplete) return true;
        if (p == web::parsed::bad) {
            std::fprintf(stderr, "comlink: %s sent a bad request: %s\n", c->peer.c_str(),
                         why.c_str());
            answer(c,
                   web::response(c->head.size() >= web::kMaxHead ? 431 : 400,
                                 c->head.size() >= web::kMaxHead ? "Request Header Fields Too Large"
                                                                 : "Bad Request",
                                 "text/plain", why + "\n"));
            return false;
        }
        std::string rest = c->head.substr(used);
        if (req.method == "POST" && book_ && req.path == "/login") {
            // A login form: its body, whole, before it is answered.
            const std::string* cl = req.header("Content-Length");
            unsigned long len = 0;
            if (!cl || !parse_number(*cl, 0, kMaxForm, len)) {
                answer(c,
                       web::response(cl ? 413 : 411, cl ? "Payload Too Large" : "Length Required",
                                     "text/plain", "a form of at most 4096 bytes\n"));
                return false;
            }
            if (rest.size() < len) return true;
            rest.resize(len);
        }
        c->head.clear();
        route(c, req, rest);
        return false;
    }

    // ---- logins in the browser ----

    // The user a request's cookie names, while its login lasts; empty when
    // it has none.
    std::string cookie_user(const web::request& req) {
        const std::string* cookie = req.header("Cookie");
        if (!cookie) return {};
        std::string want = std::string(kCookie) + "=";
        std::size_t at = 0;
        while (at < cookie->size()) {
            std::size_t end = cookie->find(';', at);
            if (end == std::string::npos) end = cookie->size();
            std::string part = cookie->substr(at, end - at);
            part.erase(0, part.find_first_not_of(' '));
            at = end + 1;
            if (part.rfind(want, 0) != 0) continue;
            auto it = cookies_.find(part.substr(want.size()));
            if (it == cookies_.end()) continue;
            if (now_ms() >= it->second.until) {
                cookies_.erase(it);
                continue;
            }
            return it->second.user;
        }
        return {};
    }

    static std::string form_value(const std::string& body, const std::string& name) {
        std::size_t at = 0;
        while (at <= body.size()) {
            std::size_t end = body.find('&', at);
            if (end == std::string::npos) end = body.size();
            std::string part = body.substr(at, end - at);
            at = end + 1;
            if (part.rfind(name + "=", 0) != 0) continue;
            std::string v;
            for (std::size_t i = name.size() + 1; i < part.size(); ++i) {
                char ch = part[i];
                if (ch == '+') {
                    v += ' ';
                } else if (ch == '%' && i + 2 < part.size() &&
                           std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
                           std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
                    v += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    v += ch;
                }
            }
            return v;
        }
        return {};
    }

    void login_page(client* c, bool failed) {
        std::string body =
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>comlink: log in</title>"
            "<style>body{font:16px sans-serif;margin:3em}input{display:block;margin:.3em 0 1em}"
            "</style></head><body><h1>comlink</h1>" +
            std::string(failed ? "<p id=\"failed\">Wrong name or password.</p>" : "") +
            "<form method=\"post\" action=\"/login\"><label>Name<input name=\"name\" "
            "autocomplete=\"username\" autofocus></label><label>Password<input "
            "name=\"password\" type=\"password\" autocomplete=\"current-password\"></label>"
            "<button type=\"submit\">Log in</button></form></body></html>\n";
        answer(c, web::response(200, "OK", "text/html; charset=utf-8", body,
                                "Cache-Control: no-store\r\nContent-Security-Policy: default-src "
                                "'self'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"));
    }

    void see_other(client* c, const std::string& where, const std::string& extra = {}) {
        answer(c, web::response(303, "See Other", "text/plain", "see " + where + "\n",
                                "Location: " + where + "\r\n" + extra));
    }

    // POST /login: the form's name and password checked; a cookie for the
    // browser that knew them, a growing delay for an address that did not.
    void login_post(client* c, const web::request& req, const std::string& host,
                    const std::string& body) {
        const std::string* origin = req.header("Origin");
        if (origin && *origin != scheme() + "://" + host) {
            answer(c, web::response(403, "Forbidden", "text/plain", "a login from another site\n"));
            return;
        }
        std::string addr = host_of(c->peer);
        long long now = now_ms(), again = 0;
        bool turn, first;
        {
            std::lock_guard<std::mutex> lk(book_->lock);
            turn = book_->delays.begin(addr, now, again, first);
        }
        if (first)
            std::fprintf(stderr,
                         "comlink: %s: logins from %s are held back: one attempt at a time, and "
                         "a growing delay after failures\n",
                         c->peer.c_str(), addr.c_str());
        if (!turn) {
            std::string wait = std::to_string(std::max(1LL, (again - now + 999) / 1000));
            answer(c, web::response(429, "Too Many Requests", "text/plain",
                                    "failed logins from your address: wait " + wait + " s\n",
                                    "Retry-After: " + wait + "\r\n"));
            return;
        }
        // Checked on the book's worker; the answer comes through the waker.
        auto check = std::make_shared<login_check>();
        check->addr = addr;
        check->name = form_value(body, "name");
        check->password = form_value(body, "password");
        check->wake = wake_;
        c->web_name = check->name;
        c->web_check = check;
        book_->submit(std::move(check));
    }

    // A login form's check answered: a cookie for the browser that knew the
    // password, the form again for one that did not.
    void web_checked(client* c) {
        bool ok = c->web_check->ok;
        c->web_check.reset();
        if (c->closing) return;  // given up meanwhile
        const std::string& name = c->web_name;
        long long now = now_ms();
        if (!ok) {
            std::fprintf(stderr, "comlink: %s: failed login as '%s' (web)\n", c->peer.c_str(),
                         login::shown(name).c_str());
            see_other(c, "/login?failed");
            return;
        }
        std::fprintf(stderr, "comlink: %s: logged in as %s (web)\n", c->peer.c_str(), name.c_str());
        unsigned char raw[32];
        std::string token;
        if (!random_bytes(raw, sizeof raw)) {
            answer(c, web::response(500, "Internal Server Error", "text/plain", "no randomness\n"));
            return;
        }
        static const char hex[] = "0123456789abcdef";
        for (unsigned char b : raw) {
            token += hex[b >> 4];
            token += hex[b & 15];
        }
        if (cookies_.size() >= 1024) {  // the expired go, or else the oldest
            auto oldest = cookies_.begin();
            for (auto it = cookies_.begin(); it != cookies_.end();) {
                if (it->second.until <= now) {
                    it = cookies_.erase(it);
                    continue;
                }
                if (it->second.until < oldest->second.until) oldest = it;
                ++it;
            }
            if (cookies_.size() >= 1024) cookies_.erase(oldest);
        }
        cookies_[token] = session_cookie{name, now + kCookieMs};
        see_other(c, "/",
                  "Set-Cookie: " + std::string(kCookie) + "=" + token + "; Path=/; HttpOnly" +
                      (tls_ ? "; Secure" : "") +
                      "; SameSite=Strict; Max-Age=" + std::to_string(kCookieMs / 1000) + "\r\n");
    }

    void route(client* c, const web::request& req, const std::string& rest) {
        const std::string* host = req.header("Host");
        if (!host || host->empty()) {
            answer(c, web::response(400, "Bad Request", "text/plain", "no Host header\n"));
            return;
        }
        // On loopback, only names of loopback: a page of another site whose
        // name was pointed at this address reaches nothing.
        if (loopback_ && !web::loopback_host(*host)) {
            std::fprintf(stderr, "comlink: %s asked for host %s, not this listener's\n",
                         c->peer.c_str(), quoted(*host).c_str());
            answer(c, web::response(403, "Forbidden", "text/plain",
                                    "this listener answers to its loopback address only\n"));
            return;
        }
        if (book_ && req.path == "/login") {
            if (req.method == "POST")
                login_post(c, req, *host, rest);
            else if (req.method == "GET")
                login_page(c, has_param(req.query, "failed"));
            else
                answer(c, web::response(405, "Method Not Allowed", "text/plain", "GET or POST\n",
                                        "Allow: GET, POST\r\n"));
            return;
        }
        if (req.method != "GET") {
            answer(c, web::response(405, "Method Not Allowed", "text/plain", "GET only\n",
                                    "Allow: GET\r\n"));
            return;
        }
        if (book_) {
            std::string user = cookie_user(req);
            if (user.empty()) {
                if (req.path == "/" || req.path == "/index.html")
                    see_other(c, "/login");
                else
                    answer(c, web::response(401, "Unauthorized", "text/plain",
                                            "log in first: /login\n"));
                return;
            }
            c->user = user;
        }
        if (req.path == "/ws") {
            upgrade(c, req, *host, rest);
            return;
        }
        const web::asset* a = web::find_asset(req.path);
        if (!a) {
            answer(c, web::response(404, "Not Found", "text/plain", "not found\n"));
            return;
        }
        std::string body(reinterpret_cast<const char*>(a->data), a->size);
        answer(c, web::response(200, "OK", a->type, body,
                                "Content-Security-Policy: default-src 'self'; style-src 'self' "
                                "'unsafe-inline'; frame-ancestors 'none'\r\n"));
    }

    void upgrade(client* c, const web::request& req, const std::string& host,
                 const std::string& rest) {
        // A page of another site may open a socket here too; the browser
        // says whose page it is, and only this listener's own is let in.
        const std::string* origin = req.header("Origin");
        if (origin && *origin != scheme() + "://" + host) {
            std::fprintf(stderr, "comlink: %s refused: a WebSocket from the page of %s\n",
                         c->peer.c_str(), quoted(*origin).c_str());
            answer(c, web::response(403, "Forbidden", "text/plain",
                                    "a WebSocket from another site's page\n"));
            return;
        }
        std::string accept, why;
        int status = 0;
        if (!web::upgrade_answer(req, accept, status, why)) {
            std::string reason = status == 405   ? "Method Not Allowed"
                                 : status == 426 ? "Upgrade Required"
                                                 : "Bad Request";
            answer(c, web::response(status, reason, "text/plain", why + "\n",
                                    status == 426 ? "Sec-WebSocket-Version: 13\r\n" : ""));
            return;
        }
        std::string ok = web::upgrade_response(accept);
        c->own.insert(c->own.end(), ok.begin(), ok.end());
        leave_callers(c);
        c->r = role::web;
        if (!c->user.empty()) c->peer = c->user + "@" + c->peer;
        c->ws = std::make_unique<web::reader>(kMaxFrame, kMaxMessage);
        c->view = has_param(req.query, "view");
        if (std::string no = refusal(); !no.empty()) {
            std::fprintf(stderr, "comlink: %s turned away: %s\n", c->peer.c_str(), no.c_str());
            tell(c, no);
            close_web(c, web::close_try_later, no);
            return;
        }
        join(c);
        if (!c->dead && !rest.empty()) {
            c->ws->add(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
            if (messages(c)) flush(c);
        }
    }

    // A browser's messages; false when c is gone or closing.
    bool messages(client* c) {
        web::message m;
        while (c->ws->next(m)) {
            switch (m.op) {
                case web::op_binary: typing(c, m.data.data(), m.data.size()); break;
                case web::op_text:
                    if (std::string(m.data.begin(), m.data.end()) == "take") {
                        if (c->writer || c->view || e_.share != share_policy::one)
                            tell(c, c->view     ? "this tab only views"
                                    : c->writer ? "you write already"
                                                : "everyone writes");
                        else
                            take_over(c);
                    }
                    break;
                case web::op_ping:
                    web::append_frame(web::op_pong, m.data.data(), m.data.size(), c->own);
                    break;
                case web::op_pong: break;
                case web::op_close:
                    // Its close answered with its own code, and it leaves.
                    leave(c);
                    close_web(c, m.code ? m.code : static_cast<unsigned short>(web::close_normal),
                              "");
                    return false;
                default: break;
            }
        }
        if (c->ws->error()) {
            std::fprintf(stderr, "comlink: %s closed: %s\n", c->peer.c_str(), c->ws->why().c_str());
            leave(c);
            close_web(c, c->ws->error(), c->ws->why());
            return false;
        }
        return true;
    }

    // Sends a close frame after what waits, and closes once the browser's
    // answers (or its time is out). At once when a frame of output is half
    // sent: a close cannot go inside it.
    void close_web(client* c, unsigned short code, const std::string& why) {
        if (c->hdr_off < c->hdr_len || c->frame_left) {
            close_now(c);
            return;
        }
        web::append_close(code, why, c->own);
        answer_and_close(c);
    }

    // Sends text as c's whole answer, then closes.
    void answer(client* c, const std::string& text) {
        c->own.insert(c->own.end(), text.begin(), text.end());
        answer_and_close(c);
    }

    void answer_and_close(client* c) {
        c->closing = true;
        c->deadline = now_ms() + kCloseMs;
        bool listed = false;
        for (client* x : callers_) listed = listed || x == c;
        if (!listed) callers_.push_back(c);
        flush(c);
    }

    // A closing connection: its sending side shut once all is sent, closed
    // once the far end ends too (so that what it was sent is not lost to a
    // reset) or its time is out.
    void finish(client* c) {
        leave_callers(c);
        close_now(c);
    }

    void close_now(client* c) {
        if (c->dead) return;
        if (in_fd >= 0) epoll_ctl(in_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        c->dead = true;
        gone_.push_back(c);
    }

    // The session's state for every browser in it.
    void states() {
        client* w = writer();
        for (client* c : clients_) {
            if (c->r != role::web || c->dead) continue;
            std::string you = c->view ? "viewer" : c->writer ? "writer" : "watcher";
            std::string who = e_.share == share_policy::all ? web::json_string("everyone")
                              : w                           ? web::json_string(w->peer)
                                                            : "null";
            std::string json = "{\"you\":\"" + you + "\",\"writer\":" + who +
                               ",\"clients\":" + std::to_string(clients_.size()) +
                               ",\"device\":\"" + (other_here_ ? "present" : "gone") + "\"}";
            web::append_frame(web::op_text, reinterpret_cast<const unsigned char*>(json.data()),
                              json.size(), c->own);
            flush(c);
        }
    }

    // A line of the command's own to a client, apart from the line's output.
    void tell(client* c, const std::string& what) {
        if (c->r == role::web) {
            std::string json = "{\"notice\":" + web::json_string(what) + "}";
            web::append_frame(web::op_text, reinterpret_cast<const unsigned char*>(json.data()),
                              json.size(), c->own);
            return;
        }
        std::string line = "\r\ncomlink: " + what + "\r\n";
        c->own.insert(c->own.end(), line.begin(), line.end());
    }
    void tell_others(client* c, const std::string& what, client* also_not = nullptr) {
        std::vector<client*> all = clients_;
        for (client* x : all)
            if (x != c && x != also_not && !x->dead) {
                tell(x, what);
                flush(x);
            }
    }

    // Sends what waits for c as far as its socket takes it; false when c was
    // dropped or is done.
    bool flush(client* c) {
        if (c->dead) return false;
        ring& r = ring_of(c);
        bool in_session = !c->closing && (c->r == role::stream || c->r == role::web);
        for (;;) {
            if (c->tls) {
                int d = drain_tls(c);
                if (d == 0) break;
                if (d < 0) {
                    if (c->closing || !in_session)
                        finish(c);
                    else
                        drop(c, nullptr);
                    return false;
                }
            }
            iovec iov[2];
            int parts = 1;
            bool split = false;
            enum { own_bytes, ring_bytes, framed } what;
            if (c->r == role::web && (c->hdr_off < c->hdr_len || c->frame_left)) {
                // A frame of output under way goes on before anything else.
                what = framed;
                iov[0] = {c->hdr + c->hdr_off, c->hdr_len - c->hdr_off};
                iov[1] = {r.buf.data() + (c->pos - r.start), c->frame_left};
                parts = 2;
            } else if (c->own_off < c->own.size() &&
                       !(split = c->tn && in_session && c->pos < r.end() && mid_pair(r, c->pos))) {
                what = own_bytes;
                iov[0] = {c->own.data() + c->own_off, c->own.size() - c->own_off};
            } else if (in_session && c->pos < r.end()) {
                // A doubled IAC half sent is finished before a line of ours.
                std::size_t n = split ? 1 : static_cast<std::size_t>(r.end() - c->pos);
                if (c->r == role::web) {
                    c->frame_left = n < kFrameOut ? n : kFrameOut;
                    c->hdr_len = web::frame_header(web::op_binary, c->frame_left, c->hdr);
                    c->hdr_off = 0;
                    continue;
                }
                what = ring_bytes;
                iov[0] = {r.buf.data() + (c->pos - r.start), n};
            } else {
                break;
            }
            ssize_t w;
            if (c->tls) {
                // Taken now, sent from c's own buffer: a TLS write that
                // waits must be tried again with the same bytes.
                std::size_t k = 0;
                for (int i = 0; i < parts && k < kFrameOut; ++i) {
                    std::size_t take = std::min(iov[i].iov_len, kFrameOut - k);
                    auto* b = static_cast<unsigned char*>(iov[i].iov_base);
                    c->tls_out.insert(c->tls_out.end(), b, b + take);
                    k += take;
                }
                w = static_cast<ssize_t>(k);
            } else {
                msghdr msg{};
                msg.msg_iov = iov;
                msg.msg_iovlen = static_cast<std::size_t>(parts);
                w = ::sendmsg(c->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (w <= 0) {
                if (c->closing || !in_session)
                    finish(c);
                else
                    drop(c, nullptr);
                return false;
            }
            std::size_t k = static_cast<std::size_t>(w);
            if (what == own_bytes) {
                c->own_off += k;
                if (c->own_off == c->own.size()) {
                    c->own.clear();
                    c->own_off = 0;
                }
            } else if (what == ring_bytes) {
                c->pos += k;
            } else {
                std::size_t h = c->hdr_len - c->hdr_off;
                std::size_t in_hdr = k < h ? k : h;
                c->hdr_off += in_hdr;
                c->pos += k - in_hdr;
                c->frame_left -= k - in_hdr;
            }
        }
        bool framing = c->hdr_off < c->hdr_len || c->frame_left;
        bool want = c->own_off < c->own.size() || framing || (in_session && c->pos < r.end()) ||
                    c->tls_off < c->tls_out.size();
        if (c->closing && !want && !c->shut) {
            // All is sent: our side ends; the far end's end is awaited.
            if (c->tls) c->tls->close_notify();
            ::shutdown(c->fd, SHUT_WR);
            c->shut = true;
        }
        if (want != c->want_out) watch(c, EPOLL_CTL_MOD, want);
        return !c->closing;
    }

    // Takes c out of the session (the longest waiting watcher writes after
    // a writer that left); a browser is closed with a close frame.
    void drop(client* c, const char* why) {
        if (c->r == role::web && !c->dead) {
            leave(c);
            if (why) tell(c, std::string("dropped: ") + why);
            close_web(c, why ? web::close_policy : web::close_going_away, why ? why : "");
            return;
        }
        if (why) say_now(c, "\r\ncomlink: dropped: " + std::string(why) + "\r\n");
        leave(c);
        close_now(c);
    }

    // c leaves the session: the others are told, and a writer that left is
    // followed by the longest waiting watcher.
    void leave(client* c) {
        bool listed = false;
        for (std::size_t i = 0; i < clients_.size(); ++i)
            if (clients_[i] == c) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
                listed = true;
                break;
            }
        if (!listed) return;
        std::fprintf(stderr, "comlink: %s left\n", c->peer.c_str());
        bool was_writer = c->writer;
        c->writer = false;
        if (e_.share == share_policy::none) return;
        tell_others(c, c->peer + " left");
        // The longest waiting client that may write follows, here or at
        // another listener of the seat.
        if (was_writer && e_.share == share_policy::one && !promote() && seat_)
            for (hub* h : seat_->hubs)
                if (h != this && h->promote()) {
                    h->states();
                    break;
                }
        states();
    }

    void sweep() {
        for (client* c : gone_) delete c;
        gone_.clear();
    }

    endpoint e_;
    int listen_fd_;
    std::string where_;
    std::shared_ptr<tls::context> tls_;
    std::shared_ptr<login_book> book_;
    std::shared_ptr<waker> wake_;  // the book's worker answered a check
    struct session_cookie {
        std::string user;
        long long until = 0;
    };
    std::map<std::string, session_cookie> cookies_;  // a browser's login, by its token
    bool loopback_ = false;
    std::vector<client*> clients_;  // in the session, in the order they came
    std::vector<client*> callers_;  // not yet in it (,http), or closing
    unsigned long long callers_seen_ = 0;
    std::vector<client*> gone_;
    int watch_ = 0;           // of the other side's going and coming back
    bool other_here_ = true;  // the other side (a device with ,wait) is there
    // Typing for the other side, by writer, in the order it came.
    struct segment {
        std::string author;
        telnet::bytes bytes;
    };
    std::vector<segment> to_device_;
    std::size_t waiting_ = 0;
    std::string author_;  // whose bytes the last read gave
    ring output_;         // as it is: raw and browser clients
    ring escaped_;        // escaped: telnet clients
    telnet::bytes escaped_buf_;
    int typed_fd_ = -1;  // an eventfd in the set, signalled while to_device_ holds bytes
    bool typed_marked_ = false;
    std::string banner_;  // told to each client as it joins
    std::shared_ptr<writer_seat> seat_;
};

}  // namespace

std::vector<share_client> share_clients(opened& side) {
    hub* h = dynamic_cast<hub*>(&side);
    return h ? h->snapshot() : std::vector<share_client>{};
}

bool share_kick(opened& side, unsigned long long id, const std::string& why) {
    hub* h = dynamic_cast<hub*>(&side);
    return h && h->kick(id, why);
}

void share_banner(opened& side, const std::string& text) {
    if (hub* h = dynamic_cast<hub*>(&side)) h->greet(text);
}

void share_one_writer(const std::vector<opened*>& sides) {
    auto seat = std::make_shared<writer_seat>();
    for (opened* s : sides)
        if (hub* h = dynamic_cast<hub*>(s)) h->join_seat(seat);
}

std::unique_ptr<opened> open_share(const endpoint& e, int listen_fd, const std::string& where,
                                   std::shared_ptr<tls::context> tls,
                                   std::shared_ptr<login_book> book) {
    auto out = std::make_unique<hub>(e, listen_fd, where, std::move(tls), std::move(book));
    out->name = e.text;
    return out;
}

}  // namespace tool
