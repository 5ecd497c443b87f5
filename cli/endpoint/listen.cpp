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
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "os/listener.h"
#include "os/resolve.h"
#include "os/signals.h"
#include "proto/telnet.h"
#include "proto/web.h"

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

std::unique_ptr<side> open_listening(const std::string& name, const listen_options& o, int fd,
                                     const std::string& where, std::shared_ptr<tls::context> ctx,
                                     std::shared_ptr<login_book> book) {
    if (o.keep) {
        // A client of ,keep starts with what the other side sends from then
        // on: what an earlier client left unread (the echoes of its own
        // typing) is not for it. Output is replayed only where ,share asks.
        listen_options kept = o;
        if (kept.share == share_policy::none) kept.history = 0;
        return open_share(name, kept, fd, where, ctx, book);
    }
    auto out = std::make_unique<listener>(fd, where);
    out->name = name;
    if (ctx) out->serve_tls(ctx);
    if (book) out->logins(book);
    if (o.telnet || o.rfc2217) out->speak_telnet(telnet::filter::role::server);
    if (o.rfc2217) out->serve_rfc2217();
    return out;
}

namespace {

std::unique_ptr<side> open_listen(const endpoint& e, const listen_options& o, std::string& error) {
    std::shared_ptr<tls::context> ctx;
    if (o.tls.on && !(ctx = tls::context::server(o.tls, error))) {
        error = quoted(e.text) + ": " + error;
        return nullptr;
    }
    std::shared_ptr<login_book> book;
    if (!o.users.empty() && !(book = open_login_book(o.users, error))) {
        error = quoted(e.text) + ": " + error;
        return nullptr;
    }
    std::string why;
    int fd = listen_on(o.at.host, o.at.port, o.keep ? SOMAXCONN : 1, stop, why);
    if (fd < 0) {
        error = "cannot listen on " + quoted(e.text) + ": " + why;
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return open_listening(e.text, o, fd, address_text(reinterpret_cast<sockaddr*>(&bound), len),
                          ctx, book);
}

// history=SIZE or max=N of a shared session; true when o was one (with error
// set when it was bad).
bool limit_option(const std::string& o, bool& history, bool& max, listen_options& l,
                  std::string& error) {
    if (o.rfind("history=", 0) != 0 && o.rfind("max=", 0) != 0) return false;
    bool is_history = o[0] == 'h';
    if (!first_time(is_history ? history : max, "listen", is_history ? "history" : "max", error))
        return true;
    std::string text = o.substr(is_history ? 8 : 4);
    std::string digits = text;
    unsigned long unit = 1, v;
    if (is_history && !digits.empty() && (digits.back() == 'k' || digits.back() == 'm')) {
        unit = digits.back() == 'k' ? 1024 : 1024 * 1024;
        digits.pop_back();
    }
    if (is_history ? parse_number(digits, 0, 64 * 1024 * 1024 / unit, v)
                   : parse_number(digits, 1, 100000, v)) {
        if (is_history)
            l.history = v * unit;
        else
            l.max_clients = static_cast<unsigned>(v);
        return true;
    }
    error = "listen: bad value for " + std::string(is_history ? "history" : "max") + ": " +
            quoted(text) +
            (is_history ? " (bytes, or k or m of them, up to 64m)" : " (1 to 100000)");
    return true;
}

bool parse_listen(const std::string& arg, const args&, listen_options& l, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], true, 0, l.at)) {
        error = "listen: wants [ADDRESS:]PORT with a port 0-65535, got " + quoted(parts[0]);
        return false;
    }
    bool history = false, max = false, users = false;
    tls_parser tls(true);
    sharing_parser share("listen");
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (tls.option(o, l.tls, error) ||
            file_option(o, "listen", "users", users, l.users, error) ||
            flag_option(o, "telnet", l.telnet, "listen", error) ||
            flag_option(o, "rfc2217", l.rfc2217, "listen", error) ||
            flag_option(o, "http", l.http, "listen", error) || share.option(o, l, error) ||
            limit_option(o, history, max, l, error)) {
            if (!error.empty()) return false;
            continue;
        }
        error = "listen: unknown option " + quoted(o) + known_options(kind::listen);
        return false;
    }
    if (!tls.complete(l.tls, error)) return false;
    // A password in clear text crosses no network: off loopback, logins
    // want TLS.
    if (!l.users.empty() && !l.tls.on) {
        // Loopback by its address or as localhost: any other name (even one
        // that starts 127.) may point anywhere.
        const std::string& h = l.at.host;
        bool loopback = web::loopback_host(h.find(':') == std::string::npos ? h : "[" + h + "]");
        if (!loopback) {
            error = "listen: users= on " +
                    std::string(h.empty() ? "every interface" : "a network") +
                    " wants ,tls: passwords would cross it in clear text (or listen on 127.0.0.1)";
            return false;
        }
    }
    // A web terminal is a shared session (one at a time with ,keep), and
    // a keyboard on the line: it listens on loopback unless told where.
    if (l.http && !l.keep && l.share == share_policy::none) l.share = share_policy::one;
    if (l.http && l.at.host.empty()) l.at.host = "127.0.0.1";
    sharing_parser::complete(l);
    if ((history || max) && l.share == share_policy::none) {
        error = std::string("listen: ") + (history ? "history" : "max") + " wants ,share";
        return false;
    }
    if (l.keep && l.rfc2217) {
        error = "listen: ,rfc2217 serves one client, not ,keep, ,share or ,http";
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& listen_kind() {
    static const endpoint_kind row = kind_row<listen_options>{
        "listen",
        false,
        "listen:[ADDRESS:]PORT[,telnet][,rfc2217][,keep][,share[=one|all]][,history=SIZE][,max=N]"
        "[,http][,tls,cert=FILE,key=FILE[,clientca=FILE]][,users=FILE]",
        {"telnet", "rfc2217", "keep", "share[=one|all]", "history=SIZE", "max=N", "http", "tls",
         "cert=FILE", "key=FILE", "clientca=FILE", "users=FILE"},
        {"wait for one client, refusing others while it is served;",
         "all IPv4 interfaces unless ADDRESS says ([::] takes IPv6",
         "too); port 0 picks a free one; ,telnet: talk telnet to the",
         "client in character mode (keys arrive at once, no local echo);",
         ",rfc2217: the client sets the serial: line on the other side",
         "(baud, framing, flow, DTR, RTS, break) and hears of its modem",
         "lines, as with pyserial's rfc2217://; ,keep: serve client after",
         "client, the other side kept open, a caller meanwhile told who",
         "holds it; ,share: every client joins, all see the output, one",
         "writes (Ctrl+T takes over) or all do; history: output replayed",
         "to a client that joins (64k); max: clients at most; ,http: a",
         "web terminal on the same port (implies ,share; on 127.0.0.1",
         "unless ADDRESS says); ,tls: TLS 1.2 or later with the",
         "server's cert= and key= (the key the owner's alone);",
         "clientca=: clients present a certificate it signed; users=:",
         "a login first (name:hash lines from 'comlink passwd'; off", "loopback only with ,tls)"},
        {"listen:2323   listen:127.0.0.1:2323   listen:[::]:2323,telnet", "listen:2217,rfc2217",
         "listen:2323,telnet,keep   listen:2323,telnet,share,max=8", "listen:8080,http",
         "listen:[::]:992,telnet,tls,cert=c.pem,key=k.pem,users=/etc/comlink.users"},
        parse_listen,
        open_listen};
    return row;
}

}  // namespace tool
