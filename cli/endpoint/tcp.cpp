// tcp:HOST:PORT, a connection the command makes itself (IPv4 or IPv6, the
// wait bounded by stop and ,timeout=), and socket:N, a connected socket
// handed in by its descriptor number. Both go to a TTcpip as a socket.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "endpoint/kinds.h"
#include "os/channel_access.h"
#include "os/clock.h"
#include "os/notice.h"
#include "os/resolve.h"
#include "os/room.h"
#include "os/signals.h"

namespace tool {
namespace {

// Waits for a non-blocking connect to finish; the error it ended with, 0 when
// connected. ETIMEDOUT past the deadline (0: none), EINTR once stop is set.
int finish_connect(int fd, long long deadline, const std::atomic<int>& stop) {
    for (;;) {
        if (stop) return EINTR;
        long long left = deadline ? deadline - now_ms() : 200;
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left < 200 ? left : 200)) <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

class tcp_client : public tcp_side {
public:
    tcp_client(const endpoint& e, addrinfo* list) : e_(e), list_(list) {}
    ~tcp_client() override {
        if (trying_ >= 0) ::close(trying_);
        freeaddrinfo(list_);
    }

    // Tries each address the name gave, in order. With ,retry a server that
    // cannot be reached is tried again during the session.
    bool connect(std::string& error, const std::atomic<int>& stop) override {
        long long deadline = e_.timeout_ms ? now_ms() + e_.timeout_ms : 0;
        int err = EHOSTUNREACH;
        for (addrinfo* a = list_; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                err = errno;
                continue;
            }
            err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (err == EINPROGRESS) err = finish_connect(fd, deadline, stop);
            if (err == 0) {
                connected_to(fd);
                if (finish_handshake(error, stop, deadline)) return true;
                error = "cannot connect to " + quoted(e_.text) + ": " + error;
                drop_connection();
                return false;
            }
            ::close(fd);
            if (err == EINTR || err == ETIMEDOUT) break;
        }
        if (e_.retry_ms && err != EINTR) {
            link = std::make_unique<TTcpip>();
            reconnects(cause(err));
            return true;
        }
        error = "cannot connect to " + quoted(e_.text) + ": " +
                (err == EINTR ? std::string("stopped") : cause(err));
        return false;
    }

    bool needs_tick() override { return !connected() || tcp_side::needs_tick(); }
    bool tick() override {
        if (connected()) return tcp_side::tick();
        try_again();
        return false;
    }

protected:
    // What a new connection needs before data flows (telnet's offers).
    virtual void greet() {}

    bool reconnects(const std::string& why) override {
        if (!e_.retry_ms) return false;
        if (connected()) drop_connection();
        wait_ms_ = wait_ms_ ? std::min<long long>(wait_ms_ * 2, e_.retry_ms) : kFirstWaitMs;
        next_at_ = now_ms() + wait_ms_;
        char in[32];
        std::snprintf(in, sizeof in, "%.1f s", static_cast<double>(wait_ms_) / 1000);
        notice(name + ": " + why + "; connecting again in " + in);
        other_side_gone(name + ": " + why + "; connecting again");
        return true;
    }

private:
    static constexpr long long kFirstWaitMs = 250;
    static constexpr long long kAttemptMs = 5000;  // for one attempt to finish

    void connected_to(int fd) {
        adopt(fd);
        greet();
    }

    // One step of connecting again, without waiting: an attempt is started
    // once its time came, and finished when the socket says so.
    void try_again() {
        long long now = now_ms();
        if (trying_ < 0) {
            if (now < next_at_) return;
            if (!next_address_) next_address_ = list_;
            addrinfo* a = next_address_;
            next_address_ = a->ai_next;
            trying_ = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (trying_ < 0) return retry_later();
            started_at_ = now;
            int err = ::connect(trying_, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (err == 0) return done_trying();
            if (err != EINPROGRESS) return retry_later();
        }
        pollfd p{trying_, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) {
            if (now - started_at_ >= kAttemptMs) retry_later();
            return;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(trying_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return retry_later();
        done_trying();
    }

    // An attempt that failed: the loss was said once; each attempt after it
    // goes quietly.
    void retry_later() {
        if (trying_ >= 0) ::close(trying_);
        trying_ = -1;
        wait_ms_ = std::min<long long>(wait_ms_ * 2, e_.retry_ms);
        next_at_ = now_ms() + wait_ms_;
    }

    void done_trying() {
        int fd = trying_;
        trying_ = -1;
        wait_ms_ = 0;
        connected_to(fd);
        notice(name + ": connected again");
        other_side_back(name + ": connected again");
    }

    endpoint e_;
    addrinfo* list_;
    addrinfo* next_address_ = nullptr;
    int trying_ = -1;  // a connect under way
    long long started_at_ = 0, next_at_ = 0, wait_ms_ = 0;
};

// tcp:HOST:PORT,rfc2217: the client of a remote serial port (telnet's
// COM-PORT option). The line the other side runs with (a pty's settings)
// is asked of the server at the start and on every change; what the server
// answers is said when it differs. A server that refuses the option gets one
// warning and a plain telnet session.
class port_client : public tcp_client, public remote_line {
public:
    using tcp_client::tcp_client;

    abilities can() override {
        abilities a = tcp_client::can();
        a.line = this;
        return a;
    }
    // Nobody knows the port's settings yet: a side that drives it gives its
    // own at once.
    bool hears_start() const override { return true; }

protected:
    // Each connection negotiates afresh, and hears the line again.
    void greet() override {
        speak_telnet(telnet::filter::role::client);
        agreed_ = warned_ = false;
        greeted_at_ = now_ms();
        telnet::filter& f = *telnet();
        f.accept_local(telnet::OPT_COM_PORT, true);
        f.accept_local(telnet::OPT_BINARY, true);
        f.accept_remote(telnet::OPT_BINARY, true);
        f.on_sub(
            telnet::OPT_COM_PORT, [this](const unsigned char* body, std::size_t n, telnet::bytes&) {
                client_.on_sub(body, n);
                rfc2217::line asked;
                if (client_.refused(asked))
                    std::fprintf(stderr, "comlink: %s: the server's port runs line %s, not %s\n",
                                 name.c_str(), rfc2217::describe(client_.answered()).c_str(),
                                 rfc2217::describe(asked).c_str());
            });
        telnet::bytes offers;
        f.request_local(telnet::OPT_COM_PORT, true, offers);
        f.request_local(telnet::OPT_BINARY, true, offers);
        f.request_remote(telnet::OPT_BINARY, true, offers);
        queue(offers);
    }

public:
    rfc2217::line apply(const rfc2217::line& want) override {
        wanted_ = want;
        have_wanted_ = true;
        if (agreed_) ask();
        return want;
    }
    void set_dtr(bool on) override {
        command([&](telnet::bytes& b) { client_.set_dtr(on, b); });
    }
    void set_rts(bool on) override {
        command([&](telnet::bytes& b) { client_.set_rts(on, b); });
    }
    void set_break(bool on) override {
        command([&](telnet::bytes& b) { client_.set_break(on, b); });
    }
    void purge(bool rx, bool tx) override {
        command([&](telnet::bytes& b) { client_.purge(rx, tx, b); });
    }
    bool modem(unsigned char& bits) override { return client_.modem(bits); }
    rfc2217::line current() override { return have_wanted_ ? wanted_ : client_.answered(); }
    unsigned char line_events() override { return client_.take_line_events(); }
    // The server holds our data back (FLOWCONTROL-SUSPEND) until it resumes;
    // and data waits for the line to be asked for on a new connection, so
    // that no byte goes at the rate the port had before (for a short while:
    // a server that never answers gets the data all the same).
    bool paused() override { return tcp_side::paused() || client_.suspended() || greeting(); }
    bool needs_tick() override { return tcp_client::needs_tick() || greeting(); }
    bool tick() override {
        if (connected() && !agreed_ && !warned_ && now_ms() - greeted_at_ >= kGreetMs) {
            warned_ = true;
            std::fprintf(stderr,
                         "comlink: %s: no answer to RFC 2217 (COM-PORT) in %lld s; the data "
                         "goes on as it is, the line settings stay where they are\n",
                         name.c_str(), kGreetMs / 1000);
        }
        return tcp_client::tick();
    }

protected:
    void heard() override {
        telnet::filter& f = *telnet();
        if (!agreed_ && f.local_on(telnet::OPT_COM_PORT)) {
            agreed_ = true;
            telnet::bytes b;
            client_.start(b);
            queue(b);
            if (have_wanted_) ask();
        } else if (!agreed_ && !warned_ && f.local(telnet::OPT_COM_PORT) == telnet::state::no) {
            warned_ = true;
            std::fprintf(stderr,
                         "comlink: %s: the server refuses RFC 2217 (COM-PORT); the line "
                         "settings stay where they are\n",
                         name.c_str());
        }
    }

private:
    static constexpr long long kGreetMs = 2000;

    bool greeting() const {
        return connected() && !agreed_ && !warned_ && now_ms() - greeted_at_ < kGreetMs;
    }

    template <class F>
    void command(F f) {
        if (!agreed_) return;
        telnet::bytes b;
        f(b);
        queue(b);
    }
    void ask() {
        telnet::bytes b;
        client_.ask(wanted_, b);
        queue(b);
    }

    rfc2217::client client_;
    rfc2217::line wanted_;
    bool have_wanted_ = false;
    bool agreed_ = false;
    bool warned_ = false;
    long long greeted_at_ = 0;
};

}  // namespace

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
        tls_ = std::make_unique<tls::conn>(tls_ctx_, fd, tls_host_);
        tls_deadline_ = now_ms() + tls_ms_;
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
    dialog_ = std::make_unique<caller_login>(book_, host_of(peer_), telnet_ != nullptr, wake_);
    login_until_ = now_ms() + kLoginMs;
    login::bytes out;
    dialog_->start(out);
    queue(out);
}

// What the peer typed while it logs in: the dialog's, not the session's.
std::size_t tcp_side::logging_in(unsigned char* p, std::size_t got) {
    login::bytes out;
    std::size_t took = dialog_->input(p, got, out);
    early_.insert(early_.end(), p + took, p + got);
    login_moved(out);
    return 0;
}

// After the dialog moved: what it says goes to the peer, what was typed
// ahead goes to its next prompt, and its end is said. True when the login
// was refused (the side is lost).
bool tcp_side::login_moved(login::bytes& out) {
    while (!early_.empty() && dialog_->state() == login::dialog::state::asking) {
        std::size_t took = dialog_->input(early_.data(), early_.size(), out);
        early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(took));
    }
    for (const std::string& note : dialog_->take_notes())
        std::fprintf(stderr, "comlink: %s: %s\n", peer_.c_str(), note.c_str());
    queue(out);
    login::dialog::state st = dialog_->state();
    if (st == login::dialog::state::done) {
        std::fprintf(stderr, "comlink: %s: logged in as %s\n", peer_.c_str(),
                     dialog_->user().c_str());
        dialog_.reset();
    } else if (st == login::dialog::state::refused) {
        dialog_.reset();
        early_.clear();
        fail(peer_ + ": login refused");
        in_ = input::lost;
        return true;
    } else if (st == login::dialog::state::waiting) {
        early_.clear();  // typed before a failure's delay: not taken, as while it runs
    }
    return false;
}

void tcp_side::secured() {
    std::string subject = tls_->peer_subject();
    if (tls_ctx_->is_server() && !subject.empty())
        std::fprintf(stderr, "comlink: %s: TLS client certificate %s\n", name.c_str(),
                     subject.c_str());
    start_login();
}

bool tcp_side::finish_handshake(std::string& error, const std::atomic<int>& stop,
                                long long deadline) {
    if (!tls_) return true;
    if (!deadline) deadline = tls_deadline_;
    for (;;) {
        tls::status st = tls_->handshake();
        if (st == tls::status::ok) {
            secured();
            pump();
            return true;
        }
        if (st != tls::status::again) {
            error = tls_->why();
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
        pollfd p{in_fd, static_cast<short>(tls_->wants_write() ? POLLOUT : POLLIN), 0};
        poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    }
}

bool tcp_side::tick() {
    if (dialog_ && connected()) {
        long long now = now_ms();
        if (now >= login_until_) {
            std::fprintf(stderr, "comlink: %s: no login in %lld s\n", peer_.c_str(),
                         kLoginMs / 1000);
            dialog_.reset();
            fail(peer_ + ": no login in time");
            in_ = input::lost;
            output_lost_ = true;
            return true;
        }
        login::bytes out;
        dialog_->step(out);
        return login_moved(out);
    }
    if (!tls_ || tls_->established() || now_ms() < tls_deadline_) return false;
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
    return tls_->wants_write() || (tls_->established() && (!pending_.empty() || close_pending_));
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
            if (st == tls::status::failed) return tls_failed(tls_->why());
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
        tls_failed(tls_->why());
    }
    return got;
}

// Sends what TLS takes of p now; 0 when it waits for room or failed.
std::size_t tcp_side::send_tls(const unsigned char* p, std::size_t n) {
    std::size_t sent = 0;
    tls::status st = tls_->write(p, n, sent);
    if (st == tls::status::failed || st == tls::status::ended) {
        tls_failed(tls_->why().empty() ? std::string("the peer closed the connection")
                                       : tls_->why());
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
    if (tls_) return (tls_->buffered() ? 1 : 0) + side::held();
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
        tls::status st = tls_->close_notify();
        close_pending_ = st == tls::status::again;
        if (close_pending_) return true;
    }
    if (out_fd < 0) return true;
    shutdown(out_fd, SHUT_WR);
    output_ended_ = true;
    return true;
}

std::unique_ptr<side> open_tcp(const endpoint& e, std::string& error) {
    addrinfo* list = peer_addresses(e, SOCK_STREAM, error);
    if (!list) return nullptr;
    std::unique_ptr<tcp_client> out =
        e.rfc2217 ? std::make_unique<port_client>(e, list) : std::make_unique<tcp_client>(e, list);
    out->name = e.text;
    if (e.telnet || e.rfc2217) out->speak_telnet(telnet::filter::role::client);
    if (e.tls.on) {
        std::shared_ptr<tls::context> ctx = tls::context::client(e.tls, error);
        if (!ctx) {
            error = quoted(e.text) + ": " + error;
            return nullptr;
        }
        if (!e.tls.verify)
            std::fprintf(stderr,
                         "comlink: warning: %s: verify=no: the server's certificate is not "
                         "checked, so anyone on the way can read and change the session\n",
                         e.text.c_str());
        out->use_tls(std::move(ctx), e.host, e.timeout_ms ? e.timeout_ms : tls::kHandshakeMs);
    }
    return out;
}

std::unique_ptr<side> open_socket(const endpoint& e, std::string& error) {
    int fd = static_cast<int>(e.number);
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (fcntl(fd, F_GETFD) < 0) {
        error = quoted(e.text) + ": descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        error = quoted(e.text) + ": descriptor " + std::to_string(fd) +
                " is not a connected stream socket";
        return nullptr;
    }
    auto out = std::make_unique<tcp_side>();
    out->adopt(fd);
    out->name = e.text;
    return out;
}

}  // namespace tool
