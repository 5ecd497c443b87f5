// listen:[ADDRESS:]PORT[,telnet][,rfc2217]: one client. The socket is bound
// at open, so that a port in use is reported before anything waits; the
// client is accepted in connect, and the listening socket closed then, so
// that further callers are refused while this one is served. With ,rfc2217
// the client also drives the serial line on the other side (telnet's
// COM-PORT option).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "endpoint/kinds.h"
#include "os/listener.h"
#include "os/resolve.h"
#include "os/signals.h"
#include "proto/telnet.h"

namespace tool {
namespace {

class listener : public tcp_side, public line_driver {
public:
    listener(int fd, std::string where) : listen_fd_(fd), where_(std::move(where)) {}

    // With ,rfc2217 the client drives the line of the other side.
    abilities can() override {
        abilities a = tcp_side::can();
        if (remote_) a.driver = this;
        return a;
    }
    void serve_rfc2217() { remote_ = true; }
    ~listener() override {
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    bool connect(std::string& error, const std::atomic<int>& stop) override {
        std::fprintf(stderr, "comlink: listening on %s\n", where_.c_str());
        for (;;) {
            if (!wait_readable(listen_fd_, stop)) {
                error = "stopped while waiting for a client on " + quoted(name);
                return false;
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;  // the caller gave up already, or a signal
            ::close(listen_fd_);
            listen_fd_ = -1;
            std::string from = address_text(reinterpret_cast<sockaddr*>(&peer), len);
            std::fprintf(stderr, "comlink: connection from %s\n", from.c_str());
            if (server_tls_) use_tls(server_tls_, from, tls::kHandshakeMs);
            if (book_) ask_login(book_, from);
            adopt(fd);
            if (server_) {
                // Data goes as it is both ways: a serial line's bytes are not
                // a terminal's lines.
                telnet::bytes offers;
                telnet()->request_local(telnet::OPT_BINARY, true, offers);
                telnet()->request_remote(telnet::OPT_BINARY, true, offers);
                telnet()->request_remote(telnet::OPT_COM_PORT, true, offers);
                queue(offers);
            }
            return true;
        }
    }

    void serve_tls(std::shared_ptr<tls::context> c) { server_tls_ = std::move(c); }
    void logins(std::shared_ptr<login_book> b) { book_ = std::move(b); }

    void drive(remote_line* line, const std::string&) override {
        if (!line) return;
        line_ = line;
        server_ = std::make_unique<rfc2217::server>(*line, line->current(), "comlink");
        telnet::filter& f = *telnet();
        f.accept_local(telnet::OPT_COM_PORT, true);
        f.accept_remote(telnet::OPT_COM_PORT, true);
        f.on_sub(telnet::OPT_COM_PORT,
                 [this](const unsigned char* body, std::size_t n, telnet::bytes& out) {
                     server_->on_sub(body, n, out);
                     rfc2217::line asked;
                     if (server_->line_refused(asked))
                         std::fprintf(stderr, "comlink: %s: the port did not take line %s\n",
                                      name.c_str(), rfc2217::describe(asked).c_str());
                     if (server_->line_changed())
                         std::fprintf(stderr, "comlink: %s: line %s\n", name.c_str(),
                                      rfc2217::describe(server_->current()).c_str());
                 });
    }

    // Now and then: modem and line changes for the client, once it agreed
    // to the option (the modem lines' state first of all).
    bool needs_tick() override { return server_ != nullptr || tcp_side::needs_tick(); }

    bool tick() override {
        if (tcp_side::tick()) return true;
        if (!server_ || !link || paused()) return false;
        telnet::filter& f = *telnet();
        if (!f.remote_on(telnet::OPT_COM_PORT) && !f.local_on(telnet::OPT_COM_PORT)) return false;
        telnet::bytes out;
        server_->poll_modem(out, !told_);
        told_ = true;
        server_->line_events(line_->line_events(), out);
        if (!out.empty()) queue(out);
        return false;
    }

private:
    int listen_fd_;
    std::string where_;
    std::shared_ptr<tls::context> server_tls_;
    std::shared_ptr<login_book> book_;
    bool remote_ = false;
    remote_line* line_ = nullptr;
    std::unique_ptr<rfc2217::server> server_;
    bool told_ = false;
};

}  // namespace

std::unique_ptr<side> open_listen(const endpoint& e, std::string& error) {
    std::shared_ptr<tls::context> ctx;
    if (e.tls.on && !(ctx = tls::context::server(e.tls, error))) {
        error = quoted(e.text) + ": " + error;
        return nullptr;
    }
    std::shared_ptr<login_book> book;
    if (!e.users.empty() && !(book = open_login_book(e.users, error))) {
        error = quoted(e.text) + ": " + error;
        return nullptr;
    }
    std::string why;
    int fd = listen_on(e.host, e.port, e.keep ? SOMAXCONN : 1, stop, why);
    if (fd < 0) {
        error = "cannot listen on " + quoted(e.text) + ": " + why;
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return open_listening(e, fd, address_text(reinterpret_cast<sockaddr*>(&bound), len), ctx, book);
}

std::unique_ptr<side> open_listening(const endpoint& e, int fd, const std::string& where,
                                     std::shared_ptr<tls::context> ctx,
                                     std::shared_ptr<login_book> book) {
    if (e.keep) {
        // A client of ,keep starts with what the other side sends from then
        // on: what an earlier client left unread (the echoes of its own
        // typing) is not for it. Output is replayed only where ,share asks.
        endpoint kept = e;
        if (kept.share == share_policy::none) kept.history = 0;
        return open_share(kept, fd, where, ctx, book);
    }
    auto out = std::make_unique<listener>(fd, where);
    out->name = e.text;
    if (ctx) out->serve_tls(ctx);
    if (book) out->logins(book);
    if (e.telnet || e.rfc2217) out->speak_telnet(telnet::filter::role::server);
    if (e.rfc2217) out->serve_rfc2217();
    return out;
}

}  // namespace tool
