#include "os/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "os/quote.h"

namespace tool {
namespace tls {
namespace {

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }
SSL* as_ssl(void* p) { return static_cast<SSL*>(p); }

// The reason of OpenSSL's last error, emptied from its queue.
std::string last_reason() {
    // The newest error is taken and the rest dropped, since entries left in the queue would
    // mislead SSL_get_error after a later call.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    const char* r = ERR_reason_error_string(e);
    return r ? r : "error " + std::to_string(ERR_GET_REASON(e));
}

// A private key that others may read is no secret any more: refused, as
// ssh refuses one.
bool key_private(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read key " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    // Any permission bit for group or others refuses the key: 0600 and 0400 pass, 0640 does not.
    if (st.st_mode & 077) {
        error = "key " + quoted(path) +
                " may be read by group or others; it must be the owner's alone (chmod 600)";
        return false;
    }
    return true;
}

bool load_pair(SSL_CTX* ctx, const settings& s, std::string& error) {
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert.c_str()) != 1) {
        error = "cannot use certificate " + quoted(s.cert) + ": " + last_reason();
        return false;
    }
    // Comes before OpenSSL opens the key, so that a key with loose permissions is never loaded.
    if (!key_private(s.key, error)) return false;
    if (SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot use key " + quoted(s.key) + ": " + last_reason();
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "key " + quoted(s.key) + " does not belong to certificate " + quoted(s.cert);
        ERR_clear_error();
        return false;
    }
    return true;
}

SSL_CTX* new_ctx(const SSL_METHOD* m) {
    SSL_CTX* ctx = SSL_CTX_new(m);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A send takes what fits, and is retried from wherever the rest has
    // moved to in the session's buffer; buffers go back while idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // A byte stream has no length that a cut could fake: an end without
    // close_notify is an end, as it is over TCP.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// Takes bare numeric addresses only: "::1" counts, "[::1]" and "localhost" do not. The buffer's 16
// bytes are the size of an IPv6 address, the larger of the two.
bool is_address(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What a BIO holds, as text; the BIO is freed.
std::string bio_text(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out = n > 0 && p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    BIO_free(b);
    return out;
}

// "CN=localhost", as RFC 2253 writes a name.
std::string subject_of(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return {};
    if (X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
        BIO_free(b);
        return {};
    }
    return bio_text(b);
}

// "2026-12-31 23:59:59 UTC", as the traffic log writes times.
std::string time_text(const ASN1_TIME* t) {
    std::tm tm{};
    char buf[64];
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1 ||
        !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return {};
    return buf;
}

// The certificate that failed the check, kept on the connection: once a
// handshake failed, OpenSSL keeps no certificate of the peer's for the
// message (a server none at all, a client no leaf).
void free_cert(void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
    X509_free(static_cast<X509*>(p));
}

int failed_cert_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cert);
    return index;
}

// The verify callback: it changes no verdict, it only notes the first
// certificate that failed.
int note_failure(int ok, X509_STORE_CTX* x) {
    if (ok) return ok;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* cert = X509_STORE_CTX_get_current_cert(x);
    int index = failed_cert_index();
    if (ssl && cert && index >= 0 && !SSL_get_ex_data(ssl, index) && X509_up_ref(cert) == 1 &&
        SSL_set_ex_data(ssl, index, cert) != 1)
        X509_free(cert);
    return ok;
}

// " (detail)", or nothing for no detail.
std::string in_parens(const std::string& detail) {
    return detail.empty() ? std::string() : " (" + detail + ")";
}

// Which certificate, and the end (or the start) of its validity.
std::string validity(X509* cert, bool end) {
    if (!cert) return {};
    std::string who = subject_of(cert);
    std::string when = time_text(end ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert));
    if (!when.empty()) when = (end ? "valid until " : "valid from ") + when;
    return who.empty() ? when : when.empty() ? who : who + ", " + when;
}

}  // namespace

std::shared_ptr<context> context::client(const settings& s, std::string& error) {
    std::shared_ptr<context> c(new context);
    c->s_ = s;
    SSL_CTX* ctx = new_ctx(TLS_client_method());
    if (!ctx) {
        error = "TLS: " + last_reason();
        return nullptr;
    }
    c->ctx_ = ctx;
    if (s.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, note_failure);
        int ok = s.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, s.ca.c_str(), nullptr);
        if (ok != 1) {
            error = "cannot use CA file " + quoted(s.ca) + ": " + last_reason();
            return nullptr;
        }
    }
    if ((!s.cert.empty() || !s.key.empty()) && !load_pair(ctx, s, error)) return nullptr;
    return c;
}

std::shared_ptr<context> context::server(const settings& s, std::string& error) {
    std::shared_ptr<context> c(new context);
    c->s_ = s;
    c->server_ = true;
    SSL_CTX* ctx = new_ctx(TLS_server_method());
    if (!ctx) {
        error = "TLS: " + last_reason();
        return nullptr;
    }
    c->ctx_ = ctx;
    if (!load_pair(ctx, s, error)) return nullptr;
    static const unsigned char id[] = "comlink";
    SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
    if (!s.clientca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, s.clientca.c_str(), nullptr) != 1) {
            error = "cannot use client CA file " + quoted(s.clientca) + ": " + last_reason();
            return nullptr;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientca.c_str());
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, note_failure);
    }
    return c;
}

context::~context() {
    if (ctx_) SSL_CTX_free(as_ctx(ctx_));
}

conn::conn(std::shared_ptr<context> c, int fd, const std::string& host)
    : ctx_(std::move(c)), fd_(fd), host_(host) {
    SSL* ssl = SSL_new(as_ctx(ctx_->ctx_));
    ssl_ = ssl;
    if (!ssl) {
        why_ = "TLS: " + last_reason();
        return;
    }
    // The socket stays the caller's: SSL_set_fd attaches it without ownership, so SSL_free in the
    // destructor does not close it.
    SSL_set_fd(ssl, fd);
    if (ctx_->server_) {
        SSL_set_accept_state(ssl);
        return;
    }
    const settings& s = ctx_->s_;
    // A configured server name replaces the host both in the hello and in the certificate check.
    const std::string& name = s.servername.empty() ? host : s.servername;
    // A name goes in the hello (SNI); an address may not.
    if (!is_address(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (s.verify) {
        X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
        // Addresses and host names are matched against different entries of a certificate, so each
        // needs its own call.
        if (is_address(name))
            X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
        else
            X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
    }
    SSL_set_connect_state(ssl);
}

conn::~conn() {
    if (ssl_) SSL_free(as_ssl(ssl_));
}

// Made to be called again after each status::again, once the socket is ready. Success and failure
// are both remembered, so further calls return at once.
status conn::handshake() {
    if (established_) return status::ok;
    if (!ssl_ || failed_) return status::failed;  // the first cause stands
    // A TLS peer's first record is a handshake (or, after our hello, any
    // record); plain text is told at its first byte, not after the peer gave
    // up. A server looks before OpenSSL reads anything; a client once its
    // hello is out.
    if (!heard_ && (ctx_->server_ || hello_sent_)) {
        unsigned char b = 0;
        // Peeking leaves the byte for OpenSSL to read. An end of stream or a socket error passes
        // through to SSL_do_handshake, which meets it again and has it judged.
        ssize_t r = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            want_write_ = false;
            return status::again;
        }
        heard_ = true;
        // A server accepts only a handshake record, a client any of the four types from 0x14 to
        // 0x17. An HTTP request starts with a letter, such as 'G' (0x47), and fails either test.
        bool tls_record = ctx_->server_ ? b == 0x16 : b >= 0x14 && b <= 0x17;
        if (r == 1 && !tls_record) {
            why_ = std::string(ctx_->server_ ? "the client" : "the server") +
                   " does not speak TLS (plain text on a TLS connection)";
            failed_ = true;
            return status::failed;
        }
    }
    // Set before the call, so a client's first pass skips the peek: the server says nothing until
    // it has the hello.
    hello_sent_ = true;
    // Both are cleared before each OpenSSL call because judge_error reads them afterwards: an old
    // queue entry would be taken for this call's error, and errno 0 stands for a plain end of
    // stream.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(as_ssl(ssl_));
    if (rc == 1) {
        established_ = true;
        want_write_ = false;
        return status::ok;
    }
    return judge(rc, "handshake");
}

// Fills the buffer as far as it can, and returns ok only when all n bytes are there. With n = 100
// and 60 bytes at hand it gives status::again and got = 60, so the caller must take got bytes
// whatever the status.
status conn::read(unsigned char* p, std::size_t n, std::size_t& got) {
    got = 0;
    if (failed_) return status::failed;
    if (!established_) {
        status st = handshake();
        if (st != status::ok) return st;
    }
    while (got < n) {
        std::size_t k = 0;
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read_ex(as_ssl(ssl_), p + got, n - got, &k);
        if (rc == 1) {
            got += k;
            continue;
        }
        return judge(0, "read");
    }
    return status::ok;
}

// ok may come with sent less than n, as partial writes are on; the caller offers the rest again.
// After status::again nothing counts as sent, and the next call must offer the same bytes, perhaps
// with more behind them, though they may have moved in memory.
status conn::write(const unsigned char* p, std::size_t n, std::size_t& sent) {
    sent = 0;
    if (failed_) return status::failed;
    if (!established_) {
        status st = handshake();
        if (st != status::ok) return st;
    }
    // An empty write has still moved the handshake along; OpenSSL itself is not asked to send zero
    // bytes.
    if (n == 0) return status::ok;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write_ex(as_ssl(ssl_), p, n, &sent);
    if (rc == 1) return status::ok;
    sent = 0;
    return judge(0, "write");
}

// Tells the peer that no more data comes. Before the handshake is complete there is no session to
// end, so that counts as ok. The socket is left open.
status conn::close_notify() {
    if (!ssl_ || !established_) return status::ok;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_shutdown(as_ssl(ssl_));
    if (rc >= 0) return status::ok;  // sent (the peer's own is not waited for here)
    return judge(rc, "close");
}

// Bytes already decrypted inside OpenSSL no longer show on the socket, so a poll would not wake
// for them. A caller that read into a small buffer asks here before it waits.
bool conn::buffered() const { return ssl_ && SSL_pending(as_ssl(ssl_)) > 0; }

std::string conn::peer_subject() const {
    if (!ssl_) return {};
    X509* cert = SSL_get1_peer_certificate(as_ssl(ssl_));
    if (!cert) return {};
    // A subject that does not fit is cut to the buffer. The certificate came with a reference of
    // its own, released below.
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    X509_free(cert);
    return buf;
}

std::string conn::agreed() const {
    if (!ssl_) return {};
    return std::string(SSL_get_version(as_ssl(ssl_))) + " " +
           SSL_CIPHER_get_name(SSL_get_current_cipher(as_ssl(ssl_)));
}

// Says what a call that did not succeed means; why() gets one line for a
// failure, in the terms of the one who has to mend it.
status conn::judge(int rc, const char* doing) {
    // failed_ makes the failure final: later reads, writes and handshakes return failed without
    // touching the session, and why_ keeps the first cause.
    status st = judge_error(rc, doing);
    if (st == status::failed) failed_ = true;
    return st;
}

status conn::judge_error(int rc, const char* doing) {
    SSL* ssl = as_ssl(ssl_);
    int err = SSL_get_error(ssl, rc);
    want_write_ = err == SSL_ERROR_WANT_WRITE;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return status::again;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0 && established_)) {
        ERR_clear_error();
        if (!established_) {
            why_ = "the peer closed the connection during the TLS handshake";
            return status::failed;
        }
        return status::ended;
    }
    const char* peer = ctx_->server_ ? "the client" : "the server";
    if (err == SSL_ERROR_SYSCALL) {
        int e = errno;
        ERR_clear_error();
        why_ = e ? std::string(std::strerror(e))
                 : std::string(peer) + " closed the connection during the TLS handshake";
        if (!established_ && e == 0 && !ctx_->server_)
            why_ += " (does it speak TLS? is a client certificate wanted?)";
        return status::failed;
    }
    long v = SSL_get_verify_result(ssl);
    if (!established_ && v != X509_V_OK) {
        ERR_clear_error();
        std::string whose = std::string(peer) + "'s certificate";
        auto* failed = static_cast<X509*>(SSL_get_ex_data(ssl, failed_cert_index()));
        const std::string& name = ctx_->s_.servername.empty() ? host_ : ctx_->s_.servername;
        switch (v) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                why_ = whose + " is not for " + quoted(name) + " (name mismatch)";
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                why_ = whose + " has expired" + in_parens(validity(failed, true));
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                why_ = whose + " is not valid yet" + in_parens(validity(failed, false));
                break;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                why_ = whose + " is signed by an unknown CA" +
                       in_parens(X509_verify_cert_error_string(v));
                break;
            default: why_ = whose + ": " + X509_verify_cert_error_string(v); break;
        }
        return status::failed;
    }
    unsigned long e = ERR_peek_last_error();
    int reason = ERR_GET_REASON(e);
    if (!established_ &&
        (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
         reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNKNOWN_PROTOCOL)) {
        ERR_clear_error();
        why_ = std::string(peer) + " does not speak TLS (plain text on a TLS connection)";
        return status::failed;
    }
    if (!established_ && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        ERR_clear_error();
        why_ = "the client sent no certificate, and this listener wants one";
        return status::failed;
    }
    std::string r = last_reason();
    why_ = established_ ? std::string("TLS ") + doing + ": " + r : "TLS handshake failed: " + r;
    if (!established_ && r.find("alert") != std::string::npos)
        why_ = std::string(peer) + " refused the TLS handshake: " + r;
    return status::failed;
}

}  // namespace tls
}  // namespace tool
