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
