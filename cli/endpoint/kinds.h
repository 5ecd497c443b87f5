// What the endpoint kinds' files share (each kind's parser, opener and row
// are its file's own): the serving of a listening socket, the line controls
// between two sides, and the two side types that several kinds share: a TCP
// connection and a pair of pipe ends.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/side.h"
#include "net/stack.h"
#include "os/room.h"
#include "os/tls.h"
#include "proto/login_book.h"
#include "proto/rfc2217.h"
#include "proto/telnet.h"

namespace tool {

// listen: and unix-listen: on a socket that listens already (where: what it
// listens on, name: the endpoint, for messages), served as o says.
std::unique_ptr<side> open_listening(const std::string& name, const listen_options& o,
                                     int listen_fd, const std::string& where,
                                     std::shared_ptr<tls::context> tls,
                                     std::shared_ptr<login_book> book);
// listen: with ,keep or ,share, on a socket that listens already.
std::unique_ptr<side> open_share(const std::string& name, const listen_options& o, int listen_fd,
                                 const std::string& where, std::shared_ptr<tls::context> tls,
                                 std::shared_ptr<login_book> book);

// A client in a shared listener's session, as a host's status shows it.
struct share_client {
    unsigned long long id = 0;  // its number among the listener's callers
    std::string peer, user;     // user: whom it logged in as, if it did
    bool writer = false, web = false;
    std::time_t joined = 0;
    unsigned long long typed = 0, shown = 0;  // bytes from it; bytes of output to it
};
// A copy of a listen:...,share side's clients (none for another side); on
// the thread that runs the side.
std::vector<share_client> share_clients(side& s);
// Ends the client of that id with why for a last line; false when none has it.
bool share_kick(side& s, unsigned long long id, const std::string& why);
// A line each client of a shared listener is told as it joins.
void share_banner(side& s, const std::string& text);
// Has the shared listeners of one port (share=one) keep one writer among all
// their clients: a client of any of them writes, the others watch.
void share_one_writer(const std::vector<side*>& sides);

// A connected stream socket in a TTcpip (tcp:, listen:, socket:).
class tcp_side : public side,
                 public half_close,
                 public timed,
                 public own_output,
                 public gated,
                 public reopens {
public:
    abilities can() override {
        abilities a;
        a.ends = this;
        a.timer = this;
        a.own = this;
        a.gate = this;
        a.reopen = this;
        return a;
    }
    // Hands the connected socket fd to a new TTcpip.
    void adopt(int fd);
    // Talks telnet to the peer from adopt on: commands and escapes stay out
    // of read and are added by send.
    void speak_telnet(telnet::filter::role r) { telnet_ = std::make_unique<telnet::filter>(r); }
    // Talks TLS from adopt on, every connection anew: host is the name the
    // server's certificate must carry (a client) or the peer (a server).
    // The handshake goes on in the session, at most handshake_ms.
    void use_tls(std::shared_ptr<tls::context> c, std::string host, unsigned handshake_ms) {
        tls_ctx_ = std::move(c);
        tls_host_ = std::move(host);
        tls_ms_ = handshake_ms;
    }
    // Asks each connection to log in before anything passes either way
    // (peer: the caller's address, for the delays and the log). wake: what
    // a password's check wakes when it is answered (null: the side's ticks
    // look for the answer).
    void ask_login(std::shared_ptr<login_book> book, std::string peer,
                   std::shared_ptr<waker> wake = nullptr) {
        book_ = std::move(book);
        peer_ = std::move(peer);
        wake_ = std::move(wake);
    }
    // Through the TLS handshake and the login, as far as they were asked.
    bool admitted() const { return connected() && (!tls_ || tls_->established()) && !dialog_; }
    // In the login: what read() takes is the dialog's, and it gives nothing.
    bool in_login() const { return dialog_ != nullptr; }
    std::size_t read(unsigned char* p, std::size_t n) override;
    input check_input(short) override { return in_; }
    std::size_t room(bool writable) override;
    std::size_t send(const unsigned char* p, std::size_t n) override;
    bool output_lost() override;
    std::size_t held() override;
    long queued() override;
    bool end_output() override;
    bool has_pending() override;
    void pump() override;
    // A password's check holds the peer's input back until it is answered.
    bool readable() override {
        return pending_.size() < kPending && !(dialog_ && dialog_->checking());
    }
    bool more_input() override {
        return (!dialog_ && !early_.empty()) ||
               (tls_ && (in_ != input::open || tls_->conn().buffered()));
    }
    bool outlives_hang_up() override;
    std::string away() const override { return {}; }
    void note_hangup(short revents) override;
    // Until the TLS handshake and the login are done, nothing is sent.
    bool paused() override { return (tls_ && !tls_->established()) || dialog_; }
    bool needs_tick() override { return (tls_ && !tls_->established()) || dialog_; }
    bool tick() override;

protected:
    telnet::filter* telnet() { return telnet_.get(); }
    // Called after each read that carried telnet from the peer (the
    // negotiation may have moved on).
    virtual void heard() {}
    // The connection ended or broke (why: the cause): true when the side
    // connects again by itself and is away meanwhile (its descriptors -1,
    // taking nothing); false when the loss stands.
    virtual bool reconnects(const std::string& why) {
        (void)why;
        return false;
    }
    // The connection went: its socket is closed, the channel kept (Abort
    // and a stop still reach it) for the next one, which adopt() gives it.
    void drop_connection();
    bool connected() const { return in_fd >= 0; }
    // Sends bytes of our own (telnet answers, COM-PORT notices) as far as the
    // socket takes them now; the rest waits for pump(). A peer that asks and
    // never reads cannot hold up the bridge in a send.
    void queue(const telnet::bytes& b);
    // The TLS connection, while there is one.
    tls::conn* tls_conn() { return tls_ ? &tls_->conn() : nullptr; }
    // Waits for the TLS handshake of a connection just made, bounded by
    // deadline (0: the handshake limit) and stop; false with the reason.
    bool finish_handshake(std::string& error, const std::atomic<int>& stop, long long deadline);
    // Called once the TLS handshake is done.
    virtual void secured();

private:
    std::size_t receive(unsigned char* p, std::size_t n);
    std::size_t receive_tls(unsigned char* p, std::size_t n);
    std::size_t send_tls(const unsigned char* p, std::size_t n);
    void tls_failed(const std::string& why);
    void start_login();
    std::size_t logging_in(unsigned char* p, std::size_t got);
    bool login_moved(net::login_layer::result r, login::bytes& out);
    input judge();

    std::unique_ptr<telnet::filter> telnet_;
    telnet::bytes to_peer_, from_peer_;
    static constexpr std::size_t kPending = 65536;  // then the peer's input waits
    telnet::bytes pending_;
    input in_ = input::open;
    socket_room room_;
    bool output_lost_ = false;
    bool output_ended_ = false;
    bool local_ = false;  // a Unix socket
    std::shared_ptr<tls::context> tls_ctx_;
    std::string tls_host_;
    unsigned tls_ms_ = tls::kHandshakeMs;
    std::unique_ptr<net::tls_layer> tls_;  // the connection's, while there is one
    bool close_pending_ = false;           // close_notify waits for room
    std::shared_ptr<login_book> book_;
    std::string peer_;
    std::shared_ptr<waker> wake_;
    std::unique_ptr<net::login_layer> dialog_;  // while the peer logs in
    // What the peer typed after its password: the session's first bytes.
    telnet::bytes early_;
};

// Two pipe ends (or any two descriptors) in a TPipe (exec:, pipe:, stdio).
class pipe_side : public side, public half_close {
public:
    abilities can() override {
        abilities a;
        a.ends = this;
        return a;
    }
    // Hands the two descriptors to a new TPipe.
    void adopt(int read_fd, int write_fd);
    std::size_t read(unsigned char* p, std::size_t n) override;
    input check_input(short revents) override;
    std::size_t room(bool writable) override;
    std::size_t send(const unsigned char* p, std::size_t n) override;
    bool output_lost() override { return output_lost_; }
    long queued() override;
    bool end_output() override;

protected:
    void close_ends();
    void write_out(const unsigned char* p, std::size_t n);

private:
    std::size_t read_past(unsigned char* p, std::size_t n);
    std::size_t send_past(const unsigned char* p, std::size_t n);
    TPipe& pipe() { return static_cast<TPipe&>(*link); }

    enum class source { pipe, file, other } source_ = source::other;
    enum class sink { pipe, file, other } sink_ = sink::other;
    bool in_nonblocking_ = false;
    bool nonblocking_ = false;  // the write end
    // Pipes are read and written with RWF_NOWAIT, which needs no change to
    // a mode that other processes share; cleared where the kernel does not
    // take it on pipes.
    bool nowait_reads_ = true;
    bool nowait_writes_ = true;
    std::size_t known_ = 0;  // what FIONREAD said the input holds, not yet read
    int capacity_ = 0;
    bool in_ended_ = false;
    bool output_lost_ = false;
};

}  // namespace tool
