// The tcp side: a connected stream socket in a TTcpip, for every kind that
// has one (tcp:, listen:, socket:, unix:, serve's callers), with the layers
// of the connection stack (net/stack.h) it was asked for: TLS, telnet, a
// login. Its bytes go past the channel where the channel allows it
// (os/channel_access.h), straight between the socket and the session.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "endpoint/kinds.h"
#include "os/channel_access.h"
#include "os/clock.h"
#include "os/resolve.h"
#include "os/room.h"

namespace tool {

void tcp_side::adopt(int fd) {
    if (!link) link = std::make_unique<TTcpip>();
    TTcpip& t = static_cast<TTcpip&>(*link);
    t.Initialize(0, static_cast<unsigned short>(fd));
    reach::take_back_loss(t);
    in_fd = out_fd = fd;
    // What is read goes on at once: the command writes what it has in large
    // blocks anyway, and a keystroke or a reply must not wait for the
    // peer's delayed acknowledgement of the one before (40 ms here).
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    local_ =
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.ss_family == AF_UNIX;
    in_ = input::open;
    output_lost_ = output_ended_ = false;
    pending_.clear();
    room_ = socket_room{};
    close_pending_ = false;
    tls_.reset();
    if (tls_ctx_) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        tls_ = std::make_unique<net::tls_layer>(tls_ctx_, fd, tls_host_, name, tls_ms_);
        tls_->handshake();  // the client's hello goes at once
    }
    dialog_.reset();
    early_.clear();
    if (telnet_) {
        to_peer_.clear();
        telnet_->start(to_peer_);
        queue(to_peer_);
    }
    // A server's handshake may be through at once: the caller's hello was
    // waiting when the connection was taken (a loaded host accepts late),
    // and its login must not be skipped then.
    if (!tls_)
        start_login();
    else if (tls_->established())
        secured();
}

// The login, when one is asked: its prompt follows telnet's offers.
void tcp_side::start_login() {
    if (!book_) return;
    // The socket is not read while a password is checked: all of one read
    // may wait typed ahead.
    dialog_ = std::make_unique<net::login_layer>(book_, peer_, telnet_ != nullptr, wake_, SIZE_MAX);
    login::bytes out;
    dialog_->start(out);
    queue(out);
}

// What the peer typed while it logs in: the dialog's, not the session's.
std::size_t tcp_side::logging_in(unsigned char* p, std::size_t got) {
    login::bytes out;
    login_moved(dialog_->input(p, got, out), out);
    return 0;
}

// After the dialog moved: what it says goes to the peer; a caller through
// gives the session what it typed ahead. True when the login was refused
// (the side is lost).
bool tcp_side::login_moved(net::login_layer::result r, login::bytes& out) {
    queue(out);
    if (r == net::login_layer::result::done) {
        early_ = dialog_->take_early();
        dialog_.reset();
    } else if (r == net::login_layer::result::refused) {
        dialog_.reset();
        fail(peer_ + ": login refused");
        in_ = input::lost;
        return true;
    }
    return false;
}

void tcp_side::secured() {
    tls_->say_peer();
    start_login();
}

bool tcp_side::finish_handshake(std::string& error, const std::atomic<int>& stop,
                                long long deadline) {
    if (!tls_) return true;
    if (!deadline) deadline = tls_->deadline();
    for (;;) {
        tls::status st = tls_->handshake();
        if (st == tls::status::ok) {
            secured();
            pump();
            return true;
        }
        if (st != tls::status::again) {
            error = tls_->conn().why();
            return false;
        }
        if (stop) {
            error = "stopped";
            return false;
        }
        long long left = deadline - now_ms();
        if (left <= 0) {
            error = "the TLS handshake timed out (" + std::to_string(tls_ms_ / 1000) +
                    " s; does the server speak TLS?)";
            return false;
        }
        pollfd p{in_fd, static_cast<short>(tls_->conn().wants_write() ? POLLOUT : POLLIN), 0};
        poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    }
}

bool tcp_side::tick() {
    if (dialog_ && connected()) {
        if (dialog_->out_of_time(now_ms())) {
            dialog_.reset();
            fail(peer_ + ": no login in time");
            in_ = input::lost;
            output_lost_ = true;
            return true;
        }
        login::bytes out;
        return login_moved(dialog_->step(out), out);
    }
    if (!tls_ || !tls_->expired(now_ms())) return false;
    tls_failed("the TLS handshake timed out after " + std::to_string(tls_ms_ / 1000) + " s");
    return !connected() ? false : in_ == input::lost;
}

// A TLS connection that failed: the cause said once, the side lost (or
// connecting again, with ,retry).
void tcp_side::tls_failed(const std::string& why) {
    if (reconnects(why)) return;
    // A server names the client, whose address the log wants.
    fail(tls_ctx_->is_server() ? tls_host_ + ": " + why : why);
    output_lost_ = true;
    in_ = input::lost;
}

bool tcp_side::has_pending() {
    if (!tls_) return !pending_.empty();
    if (!connected() || output_lost_) return false;
    // Only what the socket's room can move: a handshake that waits for the
    // peer is not polled for room.
    return tls_->conn().wants_write() ||
           (tls_->established() && (!pending_.empty() || close_pending_));
}

void tcp_side::drop_connection() {
    TTcpip& t = static_cast<TTcpip&>(*link);
    closing(in_fd);
    t.ClosePort();
    t.ClearInbound();
    t.ClearOutbound();
    in_fd = out_fd = -1;
    pending_.clear();
    tls_.reset();
}

bool tcp_side::outlives_hang_up() { return connected() && reconnects(cause(loss_cause(out_fd))); }

// A Unix socket's peer that closes hangs it up at once, both ways: the
// connection's end, not a loss, unless SO_ERROR says it closed with our
// bytes unread.
void tcp_side::note_hangup(short revents) {
    if (local_ && connected() && pending_error(out_fd) == 0) return;
    side::note_hangup(revents);
}

void tcp_side::queue(const telnet::bytes& b) {
    pending_.insert(pending_.end(), b.begin(), b.end());
    pump();
}

void tcp_side::pump() {
    if (tls_) {
        if (!connected() || output_lost_) return;
        if (!tls_->established()) {
            tls::status st = tls_->handshake();
            if (st == tls::status::failed) return tls_failed(tls_->conn().why());
            if (st != tls::status::ok) return;
            secured();
        }
        while (!pending_.empty()) {
            std::size_t k = send_tls(pending_.data(), pending_.size());
            if (k == 0) return;
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (close_pending_) end_output();
        return;
    }
    while (!pending_.empty() && !output_lost_ && connected()) {
        std::size_t k = room(false);
        if (k == 0) return;
        if (k > pending_.size()) k = pending_.size();
        side::send(pending_.data(), k);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        if (link->Carrier() == 0) output_lost_ = true;
    }
}

std::size_t tcp_side::read(unsigned char* p, std::size_t n) {
    if (!dialog_ && !early_.empty()) {  // typed during the login, in order
        std::size_t k = early_.size() < n ? early_.size() : n;
        std::memcpy(p, early_.data(), k);
        early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    if (in_ != input::open || !readable() || !connected()) return 0;
    std::size_t got = tls_ ? receive_tls(p, n) : receive(p, n);
    if (telnet_ && got) {
        // What comes out is never longer than what went in; answers to the
        // peer's negotiation are small and go at once.
        from_peer_.clear();
        to_peer_.clear();
        telnet_->from_peer(p, got, from_peer_, to_peer_);
        if (!to_peer_.empty()) queue(to_peer_);
        heard();
        got = from_peer_.size();
        if (got) std::memcpy(p, from_peer_.data(), got);
    }
    if (dialog_ && got) got = logging_in(p, got);
    if (tls_ || !connected()) return got;  // judged as it was read
    // Judged at once: until then the channel refuses to send.
    if (link->Carrier() == 0) {
        int err = pending_error(in_fd);
        if (reconnects(err ? cause(err) : std::string("the server closed the connection")))
            return got;
        in_ = judge();
    }
    return got;
}

// What the channel read ahead, then straight from the socket into p: the
// channel's own reads take a couple of kilobytes at a time.
std::size_t tcp_side::receive(unsigned char* p, std::size_t n) {
    TTcpip& t = static_cast<TTcpip&>(*link);
    std::size_t got = 0;
    if (std::size_t ahead = reach::read_ahead(t)) {
        got = t.ReadBytes(p, static_cast<unsigned short>(ahead < n ? ahead : n));
        if (got == n) return got;
    }
    if (!reach::reads_past(t)) return got + side::read(p + got, n - got);
    while (got < n) {
        ssize_t r = ::recv(in_fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The end of the stream or a reset: judged below, as the channel's
        // loss would be.
        reach::note_loss(t);
        break;
    }
    return got;
}

// What the peer sent, decrypted; a handshake under way goes on first. An
// end (close_notify, or the socket's) and a failure are judged here.
std::size_t tcp_side::receive_tls(unsigned char* p, std::size_t n) {
    bool was = tls_->established();
    std::size_t got = 0;
    tls::status st = tls_->read(p, n, got);
    if (!was && tls_->established()) {
        secured();
        pump();  // what waited for the handshake (telnet's offers)
        if (!connected() || !tls_) return 0;
    }
    if (st == tls::status::ended) {
        in_ = input::ended;
    } else if (st == tls::status::failed) {
        tls_failed(tls_->conn().why());
    }
    return got;
}

// Sends what TLS takes of p now; 0 when it waits for room or failed.
std::size_t tcp_side::send_tls(const unsigned char* p, std::size_t n) {
    std::size_t sent = 0;
    tls::status st = tls_->conn().write(p, n, sent);
    if (st == tls::status::failed || st == tls::status::ended) {
        tls_failed(tls_->conn().why().empty() ? std::string("the peer closed the connection")
                                              : tls_->conn().why());
        return 0;
    }
    return sent;
}

// The channel reports an ended stream and a reset alike, as a lost
// connection: the socket tells them apart. After an orderly end the socket
// can still send, so the loss the channel recorded is taken back.
input tcp_side::judge() {
    TTcpip& t = static_cast<TTcpip&>(*link);
    pollfd p{in_fd, 0, 0};
    poll(&p, 1, 0);
    int err = pending_error(in_fd);
    // A Unix socket's peer that closes hangs it up both ways, cleanly; its
    // only loss is the one SO_ERROR tells (it closed with our bytes unread).
    if (err != 0 || (p.revents & (POLLERR | POLLNVAL)) ||
        ((p.revents & POLLHUP) && !output_ended_ && !local_)) {
        // Hung up both ways without our end having gone: a reset, whose
        // error the channel's read already took.
        fail(cause(err ? err : ECONNRESET));
        output_lost_ = true;
        return input::lost;
    }
    reach::take_back_loss(t);
    return input::ended;
}

std::size_t tcp_side::room(bool writable) {
    if (!connected()) return 0;  // away, connecting again
    if (tls_) {
        if (!tls_->established() || !pending_.empty()) return 0;  // pump() goes first
        if (!telnet_) return SIZE_MAX;
    }
    // Plain bytes go past the channel and take what the socket takes.
    if (!telnet_) return SIZE_MAX;
    // Escaping can double what is sent.
    return room_.now(out_fd, writable) / 2;
}

std::size_t tcp_side::send(const unsigned char* p, std::size_t n) {
    if (!connected()) return 0;
    pump();  // answers that waited go first
    errno = 0;
    if (tls_) {
        if (!tls_->established() || !pending_.empty()) return 0;
        if (!telnet_) return send_tls(p, n);
        // Escaped, what TLS does not take now waits with our own bytes,
        // which room() kept few.
        to_peer_.clear();
        telnet::filter::to_peer(p, n, to_peer_);
        std::size_t k = send_tls(to_peer_.data(), to_peer_.size());
        if (output_lost_ || !connected()) return output_lost_ ? 0 : n;
        pending_.insert(pending_.end(), to_peer_.begin() + static_cast<std::ptrdiff_t>(k),
                        to_peer_.end());
        return n;
    }
    if (!telnet_) {
        TTcpip& t = static_cast<TTcpip&>(*link);
        if (!reach::sends_past(t)) return side::send(p, n);
        for (;;) {
            ssize_t w = ::send(out_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w >= 0) return static_cast<std::size_t>(w);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            std::string why = cause(loss_cause(out_fd, errno));
            if (reconnects(why)) return 0;
            fail(why);
            output_lost_ = true;
            return 0;
        }
    }
    to_peer_.clear();
    telnet::filter::to_peer(p, n, to_peer_);
    side::send(to_peer_.data(), to_peer_.size());
    if (link->Carrier() == 0) {
        // The channel reports a refused send only as a lost connection; the
        // send's own error says why, or the socket's pending one.
        std::string why = cause(loss_cause(out_fd, reach::last_error()));
        if (reconnects(why)) return n;
        fail(why);
        output_lost_ = true;
    }
    return n;
}

bool tcp_side::output_lost() { return output_lost_; }

// What the channel read ahead, and what the socket holds (which the channel
// no longer reads once it found the connection lost).
std::size_t tcp_side::held() {
    if (!connected()) return 0;
    if (tls_) return (tls_->conn().buffered() ? 1 : 0) + side::held();
    return reach::read_ahead(static_cast<TTcpip&>(*link)) + side::held();
}

long tcp_side::queued() {
    int n = 0;
    return out_fd >= 0 && ioctl(out_fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

bool tcp_side::end_output() {
    if (tls_ && connected() && tls_->established()) {
        // close_notify first, then the socket's end: a peer that reads
        // TLS and one that waits for the stream's end both see it.
        if (!pending_.empty()) {
            close_pending_ = true;
            return true;
        }
        tls::status st = tls_->conn().close_notify();
        close_pending_ = st == tls::status::again;
        if (close_pending_) return true;
    }
    if (out_fd < 0) return true;
    shutdown(out_fd, SHUT_WR);
    output_ended_ = true;
    return true;
}

}  // namespace tool
