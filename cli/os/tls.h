// TLS over a connected, non-blocking socket, with the system's OpenSSL, for
// tcp:...,tls and listen:...,tls. Nothing here waits: each call does what the
// socket allows now and says what it waits for, so that one loop carries
// any number of connections and a handshake that stalls holds none of the
// others.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "os/tls_options.h"

namespace tool {
namespace tls {

// What the endpoint asked for, as the parser read it.
using settings = tls_options;

// The handshake limit unless the endpoint sets one.
constexpr unsigned kHandshakeMs = 10000;

// A configured context, shared by every connection of an endpoint.
class context {
public:
    // False with the reason in error (a file missing, a key that others can
    // read or that does not match the certificate).
    static std::shared_ptr<context> client(const settings& s, std::string& error);
    static std::shared_ptr<context> server(const settings& s, std::string& error);
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    bool is_server() const { return server_; }
    const settings& wanted() const { return s_; }

private:
    context() = default;
    friend class conn;
    void* ctx_ = nullptr;  // SSL_CTX
    bool server_ = false;
    settings s_;
};

enum class status {
    ok,      // done, or moved what it could
    again,   // the socket has nothing or takes nothing now (see wants_write)
    ended,   // the peer closed its sending side (close_notify, or its end)
    failed,  // see why()
};

// One TLS connection over fd (which stays the caller's to close).
class conn {
public:
    // host: the name the server's certificate must carry (client), or the
    // peer's address for messages (server).
    conn(std::shared_ptr<context> c, int fd, const std::string& host);
    ~conn();
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    // One step of the handshake; ok once it is done.
    status handshake();
    bool established() const { return established_; }
    // Up to n bytes of the peer's data; got says how many came. again: all
    // that was there was read.
    status read(unsigned char* p, std::size_t n, std::size_t& got);
    // As much of p as goes now; sent says how much. again: the socket's
    // buffer is full. A send that took part of p is retried with the rest.
    status write(const unsigned char* p, std::size_t n, std::size_t& sent);
    // Sends close_notify (our side ends); again while the socket takes it.
    status close_notify();
    // The last call that said again waits for room (else for input).
    bool wants_write() const { return want_write_; }
    // Data decrypted and not read yet.
    bool buffered() const;
    // Why the connection failed, as one line.
    const std::string& why() const { return why_; }
    // The peer's certificate's subject, when it sent one.
    std::string peer_subject() const;
    // The protocol and cipher agreed, for the log.
    std::string agreed() const;

private:
    status judge(int rc, const char* doing);
    status judge_error(int rc, const char* doing);

    std::shared_ptr<context> ctx_;
    void* ssl_ = nullptr;  // SSL
    int fd_;
    bool heard_ = false;       // the peer's first byte was looked at
    bool hello_sent_ = false;  // a client: its hello went
    bool failed_ = false;
    std::string host_;
    std::string why_;
    bool established_ = false;
    bool want_write_ = false;
};

}  // namespace tls
}  // namespace tool
