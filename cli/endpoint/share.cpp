// The hub: the session's side for every client of a shared listener (see
// share.h): the ring of the other side's output and its history, whose
// typing goes on, and who is dropped.
#include "endpoint/share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/clock.h"
#include "os/notice.h"
#include "proto/web.h"

namespace tool {
namespace share {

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

hub::hub(const listen_options& e, int listen_fd, std::string where,
         std::shared_ptr<tls::context> tls, std::shared_ptr<login_book> book)
    : e_(e),
      listen_fd_(listen_fd),
      where_(std::move(where)),
      tls_(std::move(tls)),
      book_(std::move(book)) {
    loopback_ = on_loopback(listen_fd_);
}

hub::~hub() {
    if (seat_) {  // its clients' leaving hands the writing to no listener
        auto& all = seat_->hubs;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
        seat_.reset();
    }
    unwatch_other_side(watch_);
    while (!clients_.empty()) drop(clients_.front(), nullptr);
    std::vector<client*> all = callers_;
    for (client* c : all) close_at_once(c);
    sweep();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (own_.ep >= 0) ::close(own_.ep);
    if (typed_fd_ >= 0) ::close(typed_fd_);
}

bool hub::connect(std::string& error, const std::atomic<int>&) {
    if (book_) wake_ = std::make_shared<waker>();
    typed_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    own_.ep = epoll_create1(EPOLL_CLOEXEC);
    if (typed_fd_ < 0 || own_.ep < 0) {
        error = quoted(name) + ": " + (typed_fd_ < 0 ? "eventfd: " : "epoll: ") + cause(errno);
        return false;
    }
    // Until a session loop gives its set (poll_with), the hub waits on its
    // own: in_fd is then readable whenever a client or the typing needs it.
    in_fd = own_.ep;
    set_ = &own_;
    own_.watch(typed_fd_, POLLIN, &typed_fd_);
    watch_own();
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

// The listener, the waker and every client go into the session's set; a
// client whose typing is held waits for room only.
void hub::poll_with(poll_set* set) {
    if (set && own_.ep >= 0) {
        // The session's loop waits on everything from now on; in_fd is the
        // typing alone (the loop registers it after this).
        ::close(own_.ep);
        own_.ep = -1;
        in_fd = typed_fd_;
    }
    set_ = set;
    if (set_) watch_own();
}

// The listener, the waker and the clients, in the set of the moment.
void hub::watch_own() {
    set_->watch(listen_fd_, POLLIN, &listen_fd_);
    // A password's check was answered (else a tick finds it).
    if (wake_ && wake_->fd() >= 0) set_->watch(wake_->fd(), POLLIN, &wake_);
    for (auto* list : {&callers_, &clients_})
        for (client* c : *list)
            if (!c->dead) watch(c, c->want_out);
}

void hub::own_set::watch(int fd, short events, void* tag) {
    if (!events) {  // out of the wait, as in a session loop's set
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event ev{};
    ev.events = ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
    ev.data.ptr = tag;
    if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void hub::own_set::unwatch(int fd) { epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); }

// Waiting on its own set: what it shows is served as a loop would.
void hub::serve() {
    if (set_ != &own_ || own_.ep < 0) return;
    epoll_event events[64];
    int n = epoll_wait(own_.ep, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &typed_fd_) continue;
        short rev = static_cast<short>(((events[i].events & EPOLLIN) ? POLLIN : 0) |
                                       ((events[i].events & EPOLLOUT) ? POLLOUT : 0) |
                                       ((events[i].events & EPOLLHUP) ? POLLHUP : 0) |
                                       ((events[i].events & EPOLLERR) ? POLLERR : 0));
        ready(events[i].data.ptr, rev);
    }
}

// The listener is waited on again (a descriptor was freed, or a while
// passed since there was none).
void hub::listen_now() {
    listen_again_ = 0;
    if (set_) set_->watch(listen_fd_, POLLIN, &listen_fd_);
}

void hub::ready(void* tag, short revents) {
    if (tag == &listen_fd_) {
        accept_clients();
    } else if (tag == &wake_) {
        answers();
    } else {
        auto* c = static_cast<client*>(tag);
        if (c->dead) return;
        if (c->r == role::securing) {
            secure(c);
        } else if (!(revents & POLLOUT) || flush(c)) {
            if (revents & (POLLIN | POLLHUP | POLLERR)) hear(c);
        }
    }
    sweep();
    mark_typed();
}

std::size_t hub::read(unsigned char* p, std::size_t n) {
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
    // Room again: the typing that waited in the sockets is read.
    if (waiting_ < kToDevice && !held_.empty()) {
        std::vector<client*> all = std::move(held_);
        held_.clear();
        for (client* c : all)
            if (!c->dead) hold(c, false);
    }
    return k;
}

// What the other side sends: once into the ring (and its escaped twin),
// from which every client takes it.
std::size_t hub::send(const unsigned char* p, std::size_t n) {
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
        if (!c->dead && c->r != role::closing) flush(c);
    output_.trim(keep);
    escaped_.trim(keep);
    return n;
}

// Connections not yet in the session are looked after here: a login's
// time, a check answered without the waker, and the times of each role.
// Bytes a TLS connection decrypted ahead show in no descriptor.
bool hub::tick() {
    serve();
    long long now = now_ms();
    if (listen_again_ && now >= listen_again_) listen_now();
    std::vector<client*> all = callers_;
    std::vector<client*> in = clients_;
    for (client* c : in)
        if (!c->dead && c->tls && c->tls->conn().buffered() && waiting_ < kToDevice) hear(c);
    for (client* c : all) {
        if (!c->dead && c->login && now < c->deadline) login_moved(c, c->login->step(c->own));
        if (!c->dead && c->web_check && c->web_check->answered.load(std::memory_order_acquire))
            web_checked(c);
        if (!c->dead && c->login) flush(c);
        if (!c->dead && now >= c->deadline) timed_out(c, now);
    }
    sweep();
    mark_typed();
    return false;
}

// The typing that waits for the other side keeps in_fd readable: the
// session asks for it at once, whoever took it in. A read that takes the
// last of it clears it.
void hub::mark_typed() {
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

std::string hub::refusal() const {
    if (e_.share == share_policy::none && !clients_.empty())
        return "the port is busy, held by " + clients_.front()->peer + " since " +
               clock_text(clients_.front()->joined, false);
    if (e_.max_clients && clients_.size() >= e_.max_clients)
        return "the session is full (" + std::to_string(clients_.size()) + " clients)";
    return {};
}

void hub::join(client* c) {
    c->writer = !c->view && (e_.share != share_policy::one || any_writer() == nullptr);
    if (c->r == role::stream) watch(c, false);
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

std::string hub::take_hint(client* c) const {
    if (c->view) return "";
    return c->r == role::web ? " (the Take over button takes over)" : " (Ctrl+T takes over)";
}

client* hub::writer() const {
    for (client* c : clients_)
        if (c->writer) return c;
    return nullptr;
}

// The writer among every listener of the seat, this one's first.
client* hub::any_writer() const {
    if (client* w = writer()) return w;
    if (seat_)
        for (const hub* h : seat_->hubs)
            if (client* w = h != this ? h->writer() : nullptr) return w;
    return nullptr;
}

// The longest waiting client that may write writes now; false when none may.
bool hub::promote() {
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
void hub::taken_over(const std::string& by) {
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

void hub::join_seat(std::shared_ptr<writer_seat> s) {
    seat_ = std::move(s);
    seat_->hubs.push_back(this);
}

std::vector<share_client> hub::snapshot() const {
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

bool hub::kick(unsigned long long id, const std::string& why) {
    for (client* c : clients_)
        if (c->seq == id) {
            std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), why.c_str());
            drop(c, why.c_str());
            sweep();
            return true;
        }
    return false;
}

void hub::typing(client* c, const unsigned char* p, std::size_t n) {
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

void hub::take_over(client* c) {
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

// The session's state for every browser in it.
void hub::states() {
    client* w = writer();
    for (client* c : clients_) {
        if (c->r != role::web || c->dead) continue;
        std::string you = c->view ? "viewer" : c->writer ? "writer" : "watcher";
        std::string who = e_.share == share_policy::all ? web::json_string("everyone")
                          : w                           ? web::json_string(w->peer)
                                                        : "null";
        std::string json = "{\"you\":\"" + you + "\",\"writer\":" + who +
                           ",\"clients\":" + std::to_string(clients_.size()) + ",\"device\":\"" +
                           (other_here_ ? "present" : "gone") + "\"}";
        web::append_frame(web::op_text, reinterpret_cast<const unsigned char*>(json.data()),
                          json.size(), c->own);
        flush(c);
    }
}

// A line of the command's own to a client, apart from the line's output.
void hub::tell(client* c, const std::string& what) {
    if (c->r == role::web) {
        std::string json = "{\"notice\":" + web::json_string(what) + "}";
        web::append_frame(web::op_text, reinterpret_cast<const unsigned char*>(json.data()),
                          json.size(), c->own);
        return;
    }
    std::string line = "\r\ncomlink: " + what + "\r\n";
    c->own.insert(c->own.end(), line.begin(), line.end());
}

void hub::tell_others(client* c, const std::string& what, client* also_not) {
    std::vector<client*> all = clients_;
    for (client* x : all)
        if (x != c && x != also_not && !x->dead) {
            tell(x, what);
            flush(x);
        }
}

// Takes c out of the session (the longest waiting watcher writes after
// a writer that left), told why when there is a reason of ours; a browser
// is closed with a close frame, a stream at once.
void hub::drop(client* c, const char* why) {
    if (c->r == role::web && !c->dead) {
        leave(c);
        if (why) tell(c, std::string("dropped: ") + why);
        close_web(c, why ? web::close_policy : web::close_going_away, why ? why : "");
        return;
    }
    if (why) say_now(c, "\r\ncomlink: dropped: " + std::string(why) + "\r\n");
    leave(c);
    close_at_once(c);
}

// c leaves the session: the others are told, and a writer that left is
// followed by the longest waiting watcher.
void hub::leave(client* c) {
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

}  // namespace share

// A host's reach into its ports' shared listeners: the kind's own
// operations, not abilities a session uses.
std::vector<share_client> share_clients(side& s) {
    auto* h = dynamic_cast<share::hub*>(&s);
    return h ? h->snapshot() : std::vector<share_client>{};
}

bool share_kick(side& s, unsigned long long id, const std::string& why) {
    auto* h = dynamic_cast<share::hub*>(&s);
    return h && h->kick(id, why);
}

void share_banner(side& s, const std::string& text) {
    if (auto* h = dynamic_cast<share::hub*>(&s)) h->greet(text);
}

void share_one_writer(const std::vector<side*>& sides) {
    auto seat = std::make_shared<share::writer_seat>();
    for (side* s : sides)
        if (auto* h = dynamic_cast<share::hub*>(s)) h->join_seat(seat);
}

std::unique_ptr<side> open_share(const std::string& name, const listen_options& o, int listen_fd,
                                 const std::string& where, std::shared_ptr<tls::context> tls,
                                 std::shared_ptr<login_book> book) {
    auto out = std::make_unique<share::hub>(o, listen_fd, where, std::move(tls), std::move(book));
    out->name = name;
    return out;
}

}  // namespace tool
