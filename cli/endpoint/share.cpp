// The hub: the session's side for every client of a shared listener (see
// share.h): the ring of the other side's output and its history, whose
// typing goes on, and who is dropped.
#include "endpoint/share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

hub::hub(const endpoint& e, int listen_fd, std::string where, std::shared_ptr<tls::context> tls,
         std::shared_ptr<login_book> book)
    : e_(e),
      listen_fd_(listen_fd),
      where_(std::move(where)),
      tls_(std::move(tls)),
      book_(std::move(book)) {
    loopback_ = on_loopback(listen_fd_);
}

hub::~hub() {
    unwatch_other_side(watch_);
    while (!clients_.empty()) drop(clients_.front(), nullptr);
    std::vector<client*> all = callers_;
    for (client* c : all) close_at_once(c);
    sweep();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (in_fd >= 0) ::close(in_fd);
}

bool hub::connect(std::string& error, const std::atomic<int>&) {
    if (book_) wake_ = std::make_shared<waker>();
    in_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (in_fd < 0) {
        error = quoted(name) + ": eventfd: " + cause(errno);
        return false;
    }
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
    set_ = set;
    if (!set_) return;
    set_->watch(listen_fd_, POLLIN, &listen_fd_);
    // A password's check was answered (else a tick finds it).
    if (wake_ && wake_->fd() >= 0) set_->watch(wake_->fd(), POLLIN, &wake_);
    for (auto* list : {&callers_, &clients_})
        for (client* c : *list)
            if (!c->dead) watch(c, c->want_out);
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
        eventfd_write(in_fd, 1);
    } else {
        eventfd_t v;
        eventfd_read(in_fd, &v);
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
    c->writer = !c->view && (e_.share != share_policy::one || writer() == nullptr);
    if (c->r == role::stream) watch(c, false);
    clients_.push_back(c);
    if (e_.telnet && c->r == role::stream) speak_telnet(c);
    // What the line said last, so that the prompt shows; set before
    // anything is sent to it.
    ring& r = ring_of(c);
    unsigned long long back = e_.history < r.buf.size() ? e_.history : r.buf.size();
    c->pos = r.end() - back;
    if (c->tn && c->pos < r.end() && mid_pair(r, c->pos)) ++c->pos;
    const char* how = c->view ? " (viewing)" : !c->writer ? " (watching)" : "";
    std::fprintf(stderr, "comlink: connection from %s%s%s\n", c->peer.c_str(),
                 c->r == role::web ? ", web terminal" : "", how);
    if (e_.share != share_policy::none) {
        std::string state = c->writer ? "writes" : c->view ? "views" : "watches";
        tell_others(c, c->peer + " joined and " + state);
        client* w = writer();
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

void hub::typing(client* c, const unsigned char* p, std::size_t n) {
    if (n == 0) return;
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
        client* w = writer();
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
    if (was_writer && e_.share == share_policy::one) {
        for (client* next : clients_) {  // the longest waiting, that may write
            if (next->view || next->dead) continue;
            next->writer = true;
            tell(next, "you write now");
            tell_others(next, next->peer + " writes now");
            flush(next);
            break;
        }
    }
    states();
}

}  // namespace share

std::unique_ptr<side> open_share(const endpoint& e, int listen_fd, const std::string& where,
                                 std::shared_ptr<tls::context> tls,
                                 std::shared_ptr<login_book> book) {
    auto out = std::make_unique<share::hub>(e, listen_fd, where, std::move(tls), std::move(book));
    out->name = e.text;
    return out;
}

}  // namespace tool
