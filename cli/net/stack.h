// The connection stack: the layers a connection to or from the network can
// pass through before its bytes are the session's, always in this order:
//
//   socket <-> TLS <-> telnet or WebSocket <-> login <-> session
//
// Each layer takes bytes from the peer and gives bytes for it; none waits.
// The tcp side (tcp:, listen:, socket:), every client of a shared listener
// and serve's greeting of a caller stack the same layers from here; what
// they do with the bytes that come out on top (a channel, a ring shared by
// many clients, a program's pipe) is their own. Telnet and WebSocket framing
// are the proto/ engines themselves (telnet::filter, web::reader).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "os/tls.h"
#include "proto/login.h"
#include "proto/login_book.h"
#include "proto/telnet.h"

namespace tool {
namespace net {

using bytes = std::vector<unsigned char>;

// TLS over a connected, non-blocking socket: the handshake, bounded in time,
// then the peer's bytes decrypted and ours encrypted. Bytes that TLS took
// and the socket did not are kept and sent first (a TLS write that waits
// must be retried with the same bytes).
class tls_layer {
public:
    // who: how the log names the peer.
    tls_layer(std::shared_ptr<tls::context> c, int fd, std::string host, std::string who,
              unsigned handshake_ms);
    tls::conn& conn() { return conn_; }
    bool established() const { return conn_.established(); }
    bool expired(long long now) const { return !established() && now >= deadline_; }
    long long deadline() const { return deadline_; }
    unsigned handshake_ms() const { return ms_; }
    // One step of the handshake: ok once it is through, again while it
    // waits.
    tls::status handshake() { return conn_.handshake(); }
    // Once through: a server says its client's certificate, when it sent one.
    void say_peer();
    // The peer's bytes, decrypted: as tls::conn::read.
    tls::status read(unsigned char* p, std::size_t n, std::size_t& got) {
        return conn_.read(p, n, got);
    }
    // Takes p for the peer; what the socket does not take now waits here.
    void queue(const unsigned char* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
    // Sends what waits: 1 once all went, 0 while it waits for room, -1 when
    // the connection failed.
    int drain();
    bool holds() const { return off_ < out_.size(); }

private:
    bool is_server_;
    tls::conn conn_;
    std::string who_;
    unsigned ms_;
    long long deadline_;
    bytes out_;
    std::size_t off_ = 0;
};

// A caller's login, before any byte of it reaches the session or the
// session's bytes reach it. What the caller types after its password waits
// while that is checked (a few lines' worth at most) and goes to the next
// prompt, or to the session once the caller is through.
class login_layer {
public:
    static constexpr long long kLoginMs = 60000;  // for a whole login
    static constexpr std::size_t kEarly = 4096;   // typed ahead, at most

    // peer: the caller's address ("ADDRESS:PORT"), for the delays and the
    // log; echo: the caller's terminal does not echo (telnet); early: what
    // may wait typed ahead (a side that stops reading during a check keeps
    // all of one read; a client read all the same, kEarly).
    login_layer(std::shared_ptr<login_book> book, std::string peer, bool echo,
                std::shared_ptr<waker> wake, std::size_t early = kEarly);

    enum class result { asking, done, refused };

    // The first prompt.
    void start(bytes& out);
    // Bytes from the caller, telnet taken out: the dialog's. What it says
    // goes to out.
    result input(const unsigned char* p, std::size_t n, bytes& out);
    // The dialog's time moved on, or a check was answered.
    result step(bytes& out);
    // A password waits for its check: the caller's input waits with it.
    bool checking() const { return dialog_.checking(); }
    // True once the login's time is out, said once.
    bool out_of_time(long long now);
    long long deadline() const { return until_; }
    const std::string& user() const { return user_; }
    // What was typed after the password, once the caller is through: the
    // session's first bytes from it.
    bytes take_early() { return std::move(early_); }

private:
    result moved(bytes& out);

    std::string peer_;
    caller_login dialog_;
    long long until_ = 0;
    std::size_t early_max_;
    bytes early_;
    std::string user_;
};

// A telnet server's first words on a connection: its own start, and binary
// both ways (a serial line's bytes are not a terminal's lines).
void offer_binary(telnet::filter& f, bytes& out);

}  // namespace net
}  // namespace tool
