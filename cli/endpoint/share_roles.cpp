// What a connection of a shared listener is, and how it becomes the next
// thing (share.h has the transitions): each role's rules are a row of the
// table below. Bytes both ways: a client's input by its role, and what
// waits for it (its own lines, the ring) as far as its socket takes it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "endpoint/share.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/resolve.h"

namespace tool {
namespace share {
namespace {

// Each role, in the order of the enum: whether it is in the session, whether
// its input is read while typing waits, and how long it may take (0: as long
// as it likes).
struct row {
    role_rules rules;
    long long limit_ms;
};
const row kRoles[] = {
    {{"securing", false, false}, tls::kHandshakeMs},
    {{"sniffing", false, true}, kSniffMs},
    {{"http", false, true}, kRequestMs},
    {{"login", false, true}, net::login_layer::kLoginMs},
    {{"stream", true, false}, 0},
    {{"web", true, false}, 0},
    {{"closing", false, true}, kCloseMs},
};

}  // namespace

const role_rules& rules(role r) { return kRoles[static_cast<int>(r)].rules; }

// c takes role r, with that role's time from now.
void hub::become(client* c, role r) {
    c->r = r;
    long long limit = kRoles[static_cast<int>(r)].limit_ms;
    if (limit) c->deadline = now_ms() + limit;
}

void hub::accept_clients() {
    for (int k = 0; k < 8; ++k) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // The caller waits in the backlog: the listener, readable all
            // along, is not waited on until a client leaves or a while
            // passed, rather than waking the loop for nothing.
            if (!starved_)
                std::fprintf(stderr,
                             "comlink: out of descriptors with %zu clients (raise ulimit -n); "
                             "callers wait\n",
                             clients_.size());
            starved_ = true;
            listen_again_ = now_ms() + kStarvedMs;
            if (set_) set_->watch(listen_fd_, 0, &listen_fd_);
            return;
        }
        if (fd < 0) return;
        starved_ = false;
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
        watch(c, false);
        if (tls_) {
            c->tls =
                std::make_unique<net::tls_layer>(tls_, fd, c->peer, c->peer, tls::kHandshakeMs);
            become(c, role::securing);
            secure(c);
        } else {
            become(c, role::sniffing);
        }
    }
}

// Room among the callers for c, which comes now; empty when there is,
// else why not. Each address has a share of the places (a handshake
// holds one for 10 s, a login for 60 s), and once all are taken the
// oldest caller of the address that holds most goes, so that the
// callers of one address never keep out those of another.
std::string hub::make_room(client* c) {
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
    close_at_once(oldest);
    return {};
}

// One step of a client's TLS handshake; once it is done, the client is
// what it would be over TCP. A client that fails (plain text, no
// certificate) is answered nothing and closed.
void hub::secure(client* c) {
    tls::status st = c->tls->handshake();
    if (st == tls::status::again) {
        bool out = c->tls->conn().wants_write();
        if (out != c->want_out) watch(c, out);
        return;
    }
    if (st != tls::status::ok) {
        std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), c->tls->conn().why().c_str());
        close_at_once(c);
        return;
    }
    c->tls->say_peer();
    if (c->want_out) watch(c, false);
    if (e_.http) {
        become(c, role::sniffing);
        hear(c);  // what came with the handshake
        return;
    }
    leave_callers(c);
    admit_stream(c);
    if (!c->dead) hear(c);
}

// recv(2) for a client over TCP or TLS: bytes, 0 at the end (or a
// failure, said), -1 with errno EAGAIN when nothing waits.
ssize_t hub::receive(client* c, unsigned char* buf, std::size_t n) {
    if (!c->tls) return ::recv(c->fd, buf, n, MSG_DONTWAIT);
    std::size_t got = 0;
    tls::status st = c->tls->read(buf, n, got);
    if (got) return static_cast<ssize_t>(got);
    if (st == tls::status::again) {
        errno = EAGAIN;
        return -1;
    }
    if (st == tls::status::failed)
        std::fprintf(stderr, "comlink: %s: %s\n", c->peer.c_str(), c->tls->conn().why().c_str());
    return 0;
}

// A line to a client that is closed at once: what goes now goes.
void hub::say_now(client* c, const std::string& line) {
    if (!c->tls) {
        ssize_t w = ::send(c->fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)w;
        return;
    }
    c->tls->queue(reinterpret_cast<const unsigned char*>(line.data()), line.size());
    c->tls->drain();
    c->tls->conn().close_notify();
}

// Waits for c's input (unless its typing is held) and, when out, for room.
void hub::watch(client* c, bool out) {
    c->want_out = out;
    if (!set_ || c->dead) return;
    set_->watch(c->fd, static_cast<short>((c->held ? 0 : POLLIN) | (out ? POLLOUT : 0)), c);
}

// Typing that waits in c's socket, while the other side is behind: c is not
// waited on for input until read() made room.
void hub::hold(client* c, bool on) {
    if (c->held == on) return;
    c->held = on;
    if (on) held_.push_back(c);
    watch(c, c->want_out);
}

// A telnet or raw client: it joins, or is told why not and closed.
void hub::admit_stream(client* c) {
    if (book_ && !c->logged_in) {
        begin_login(c);
        return;
    }
    become(c, role::stream);
    if (std::string why = refusal(); !why.empty()) {
        say_now(c, "comlink: " + why + "\r\n");  // a caller that is refused gets what fits
        std::fprintf(stderr, "comlink: %s turned away: %s\n", c->peer.c_str(), why.c_str());
        close_at_once(c);
        return;
    }
    join(c);
}

// users=: a telnet or raw client logs in before it joins; meanwhile it
// sees nothing of the session. Its socket is read all the same: what it
// types after a password waits in the login layer.
void hub::begin_login(client* c) {
    become(c, role::login);
    if (e_.telnet) speak_telnet(c);
    c->login = std::make_unique<net::login_layer>(book_, c->peer, c->tn != nullptr, wake_);
    callers_.push_back(c);
    watch(c, false);
    c->login->start(c->own);
    c->deadline = c->login->deadline();  // its time is the login's own
    flush(c);
}

// After a client's login moved: a client through joins, with what it typed
// ahead; one refused is told and closed.
void hub::login_moved(client* c, net::login_layer::result r) {
    if (r == net::login_layer::result::done) {
        c->peer = c->login->user() + "@" + c->peer;
        telnet::bytes early = c->login->take_early();
        c->login.reset();
        c->logged_in = true;
        leave_callers(c);
        admit_stream(c);
        if (!c->dead && c->r != role::closing) typing(c, early.data(), early.size());
    } else if (r == net::login_layer::result::refused) {
        std::fprintf(stderr, "comlink: %s: login refused\n", c->peer.c_str());
        c->login.reset();
        close_after(c);
    } else {
        flush(c);
    }
}

void hub::speak_telnet(client* c) {
    if (c->tn) return;
    c->tn = std::make_unique<telnet::filter>(telnet::filter::role::server);
    net::offer_binary(*c->tn, c->own);
}

// The checks the worker answered, for every client that waits for one.
void hub::answers() {
    wake_->drain();
    std::vector<client*> all = callers_;
    for (client* c : all) {
        if (c->dead) continue;
        if (c->login)
            login_moved(c, c->login->step(c->own));
        else if (c->web_check && c->web_check->answered.load(std::memory_order_acquire))
            web_checked(c);
    }
}

// A connection that came with ,http and turned out not to be a browser.
void hub::become_stream(client* c) {
    leave_callers(c);
    std::string first = std::move(c->head);
    admit_stream(c);
    if (!c->dead && !first.empty())
        take_input(c, reinterpret_cast<const unsigned char*>(first.data()), first.size());
}

void hub::leave_callers(client* c) {
    for (std::size_t i = 0; i < callers_.size(); ++i)
        if (callers_[i] == c) {
            callers_.erase(callers_.begin() + static_cast<long>(i));
            return;
        }
}

// Input on one connection, by what it is.
void hub::hear(client* c) {
    unsigned char buf[4096];
    // Typing waits in the socket while the other side is behind; the rest
    // is read as it comes.
    while (waiting_ < kToDevice || rules(c->r).reads_always) {
        ssize_t r = receive(c, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (r <= 0) {
            if (rules(c->r).in_session)
                drop(c, nullptr);
            else
                close_at_once(c);
            return;
        }
        std::size_t n = static_cast<std::size_t>(r);
        if (c->r == role::closing) continue;  // what comes after our close is not read
        switch (c->r) {
            case role::sniffing:
                c->head.append(reinterpret_cast<char*>(buf), n);
                if (web::is_request(reinterpret_cast<const unsigned char*>(c->head.data()),
                                    c->head.size())) {
                    become(c, role::http);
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
            case role::securing:
            case role::closing: break;
            case role::web:
                c->ws->add(buf, n);
                if (!messages(c)) return;
                break;
        }
        if (c->dead) return;
        if (!flush(c)) return;
    }
    // The rest waits in the socket until the other side took what waits.
    hold(c, true);
}

// A telnet or raw client's bytes: the writer's go to the other side.
void hub::take_input(client* c, const unsigned char* p, std::size_t n) {
    telnet::bytes data, answers;
    if (c->tn) {
        c->tn->from_peer(p, n, data, answers);
        c->own.insert(c->own.end(), answers.begin(), answers.end());
    } else {
        data.assign(p, p + n);
    }
    if (c->r == role::login) {
        if (!data.empty()) login_moved(c, c->login->input(data.data(), data.size(), c->own));
        return;
    }
    typing(c, data.data(), data.size());
}

// A connection whose time in its role is out.
void hub::timed_out(client* c, long long now) {
    switch (c->r) {
        case role::login:
            c->login->out_of_time(now);
            tell(c, "no login in time");
            c->login.reset();
            close_after(c);
            break;
        case role::securing:
            std::fprintf(stderr, "comlink: %s: the TLS handshake timed out\n", c->peer.c_str());
            close_at_once(c);
            break;
        case role::sniffing:
            if (book_ && !c->nudged) {
                // A login's prompt would go to a browser's spare connection
                // as well, which the browser then takes for its next
                // request: a caller that says nothing is asked first. A
                // telnet client answers telnet's offers; a raw one is asked
                // by its first key.
                c->nudged = true;
                c->deadline = now + net::login_layer::kLoginMs;
                if (e_.telnet) speak_telnet(c);
                flush(c);
            } else if (c->nudged) {
                close_at_once(c);  // nothing in a login's time
            } else {
                become_stream(c);  // it said nothing: a telnet or raw client
            }
            break;
        case role::http:
            std::fprintf(stderr, "comlink: %s sent no whole request in time\n", c->peer.c_str());
            answer(c, web::response(408, "Request Timeout", "text/plain", "too slow\n"));
            break;
        case role::closing: close_at_once(c); break;
        case role::stream:
        case role::web: break;  // no time of their own
    }
}

// Ends c in order: what waits for it goes, then its sending side is shut,
// and it is closed once the far end ends too (so that what it was sent is
// not lost to a reset) or its time is out.
void hub::close_after(client* c) {
    become(c, role::closing);
    if (std::find(callers_.begin(), callers_.end(), c) == callers_.end()) callers_.push_back(c);
    flush(c);
}

// Ends c now: what goes now went.
void hub::close_at_once(client* c) {
    if (c->dead) return;
    leave_callers(c);
    held_.erase(std::remove(held_.begin(), held_.end(), c), held_.end());
    if (set_) set_->unwatch(c->fd);
    ::close(c->fd);
    c->dead = true;
    gone_.push_back(c);
    if (listen_again_) listen_now();
}

// Sends what waits for c as far as its socket takes it; false when c was
// dropped or is done.
bool hub::flush(client* c) {
    if (c->dead) return false;
    ring& r = ring_of(c);
    bool in_session = rules(c->r).in_session;
    for (;;) {
        if (c->tls) {
            int d = c->tls->drain();
            if (d == 0) break;
            if (d < 0) {
                if (in_session)
                    drop(c, nullptr);
                else
                    close_at_once(c);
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
                c->tls->queue(b, take);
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
            if (in_session)
                drop(c, nullptr);
            else
                close_at_once(c);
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
                (c->tls && c->tls->holds());
    if (c->r == role::closing && !want && !c->shut) {
        // All is sent: our side ends; the far end's end is awaited.
        if (c->tls) c->tls->conn().close_notify();
        ::shutdown(c->fd, SHUT_WR);
        c->shut = true;
    }
    if (want != c->want_out) watch(c, want);
    return c->r != role::closing;
}

void hub::sweep() {
    for (client* c : gone_) delete c;
    gone_.clear();
}

}  // namespace share
}  // namespace tool
