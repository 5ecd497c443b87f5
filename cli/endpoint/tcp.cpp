// tcp:HOST:PORT, a connection the command makes itself (IPv4 or IPv6, the
// wait bounded by stop and ,timeout=), and the side of a connected socket
// in a TTcpip that tcp:, listen: and socket: share.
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
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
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
    tcp_client(const endpoint& e, addrinfo* list)
        : e_(e), o_(std::get<tcp_options>(e.options)), list_(list) {}
    ~tcp_client() override {
        if (trying_ >= 0) ::close(trying_);
        freeaddrinfo(list_);
    }

    // Tries each address the name gave, in order. With ,retry a server that
    // cannot be reached is tried again during the session.
    bool connect(std::string& error, const std::atomic<int>& stop) override {
        long long deadline = o_.timeout_ms ? now_ms() + o_.timeout_ms : 0;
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
        if (o_.retry_ms && err != EINTR) {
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
        if (!o_.retry_ms) return false;
        if (connected()) drop_connection();
        wait_ms_ = wait_ms_ ? std::min<long long>(wait_ms_ * 2, o_.retry_ms) : kFirstWaitMs;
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
        wait_ms_ = std::min<long long>(wait_ms_ * 2, o_.retry_ms);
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
    tcp_options o_;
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

std::unique_ptr<side> open_tcp(const endpoint& e, const tcp_options& o, std::string& error) {
    addrinfo* list = peer_addresses(e, o.peer, SOCK_STREAM, error);
    if (!list) return nullptr;
    std::unique_ptr<tcp_client> out =
        o.rfc2217 ? std::make_unique<port_client>(e, list) : std::make_unique<tcp_client>(e, list);
    out->name = e.text;
    if (o.telnet || o.rfc2217) out->speak_telnet(telnet::filter::role::client);
    if (o.tls.on) {
        std::shared_ptr<tls::context> ctx = tls::context::client(o.tls, error);
        if (!ctx) {
            error = quoted(e.text) + ": " + error;
            return nullptr;
        }
        if (!o.tls.verify)
            std::fprintf(stderr,
                         "comlink: warning: %s: verify=no: the server's certificate is not "
                         "checked, so anyone on the way can read and change the session\n",
                         e.text.c_str());
        out->use_tls(std::move(ctx), o.peer.host, o.timeout_ms ? o.timeout_ms : tls::kHandshakeMs);
    }
    return out;
}

// A timeout: more than nothing, at most a day.
bool seconds(const std::string& s, unsigned& ms) { return parse_seconds(s, 86400, ms) && ms > 0; }

bool parse_tcp(const std::string& arg, const args&, tcp_options& t, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], false, 1, t.peer)) {
        error = "tcp: wants HOST:PORT or [IPV6]:PORT with a port 1-65535, got " + quoted(parts[0]);
        return false;
    }
    bool timeout = false, retry = false;
    tls_parser tls(false);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (tls.option(o, t.tls, error) || flag_option(o, "telnet", t.telnet, "tcp", error) ||
            flag_option(o, "rfc2217", t.rfc2217, "tcp", error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("timeout=", 0) == 0) {
            if (!first_time(timeout, "tcp", "timeout", error)) return false;
            if (seconds(o.substr(8), t.timeout_ms)) continue;
            error =
                "tcp: bad value for timeout: " + quoted(o.substr(8)) + " (0.001 to 86400 seconds)";
            return false;
        }
        if (o == "retry" || o.rfind("retry=", 0) == 0) {
            if (!first_time(retry, "tcp", "retry", error)) return false;
            t.retry_ms = 10000;  // the longest wait between attempts, by default
            if (o == "retry" || (parse_seconds(o.substr(6), 3600, t.retry_ms) && t.retry_ms >= 250))
                continue;
            error = "tcp: bad value for retry: " + quoted(o.substr(6)) +
                    " (the longest wait between attempts, 0.25 to 3600 seconds)";
            return false;
        }
        error = "tcp: unknown option " + quoted(o) + known_options(kind::tcp);
        return false;
    }
    return tls.complete(t.tls, error);
}

}  // namespace

const endpoint_kind& tcp_kind() {
    static const endpoint_kind row = kind_row<tcp_options>{
        "tcp",
        false,
        "tcp:HOST:PORT[,timeout=SECONDS][,telnet][,rfc2217][,retry[=SECONDS]][,tls][,ca=FILE]"
        "[,cert=FILE,key=FILE][,servername=NAME][,verify=no]",
        {"timeout=SECONDS", "telnet", "rfc2217", "retry[=SECONDS]", "tls", "ca=FILE", "cert=FILE",
         "key=FILE", "servername=NAME", "verify=no"},
        {"connect to a server (IPv6 addresses in brackets); timeout",
         "bounds the connect; ,telnet: the server speaks telnet;",
         ",rfc2217: the server's serial port takes the settings of a",
         "pty: on the other side (RFC 2217, as ser2net serves it);",
         ",retry: a server that cannot be reached or goes away is",
         "connected again (waits doubling up to SECONDS, 10 by",
         "default), the other side staying open; ,tls: TLS 1.2 or",
         "later, the server's certificate checked against the",
         "system's CAs (or ca=FILE) and its name against HOST (or",
         "servername=); cert= and key= present a client certificate;",
         "verify=no checks nothing (a warning says so)"},
        {"tcp:192.168.1.5:23   tcp:[::1]:2323   tcp:host:80,timeout=5",
         "tcp:host:2217,rfc2217,retry   tcp:host:992,tls,telnet,ca=ca.pem"},
        parse_tcp,
        open_tcp};
    return row;
}

}  // namespace tool
