/*
 * Runs the TLS and login steps of a connection, each call doing what it can now and returning a
 * state for the caller to act on. TLS output that the socket does not take stays queued for the
 * next drain. For a login, start comes first and sets the time limit; input and step then both end
 * in moved, which feeds typed-ahead bytes to the dialog, logs its notes and turns its state into a
 * result.
 */
#include "net/stack.h"

#include <cstdio>

#include "os/clock.h"

namespace tool {
namespace net {

// is_server_ is read from c before conn_ takes c by move; the order in which the members are
// declared ensures this.
tls_layer::tls_layer(std::shared_ptr<tls::context> c, int fd, std::string host, std::string who,
                     unsigned handshake_ms)
    : is_server_(c->is_server()),
      conn_(std::move(c), fd, host),
      who_(std::move(who)),
      ms_(handshake_ms),
      deadline_(now_ms() + handshake_ms) {}

void tls_layer::say_peer() {
    std::string subject = conn_.peer_subject();
    if (is_server_ && !subject.empty())
        std::fprintf(stderr, "comlink: %s: TLS client certificate %s\n", who_.c_str(),
                     subject.c_str());
}

int tls_layer::drain() {
    while (off_ < out_.size()) {
        std::size_t sent = 0;
        tls::status st = conn_.write(out_.data() + off_, out_.size() - off_, sent);
        // Counted before the status is looked at: with 60 of 100 bytes gone, off_ is 60 and the
        // next call goes on from there.
        off_ += sent;
        if (st == tls::status::again) return 0;
        if (st != tls::status::ok) return -1;
    }
    out_.clear();
    off_ = 0;
    return 1;
}

login_layer::login_layer(std::shared_ptr<login_book> book, std::string peer, bool echo,
                         std::shared_ptr<waker> wake, std::size_t early)
    : peer_(std::move(peer)),
      dialog_(std::move(book), host_of(peer_), echo, std::move(wake)),
      early_max_(early) {}

void login_layer::start(bytes& out) {
    until_ = now_ms() + kLoginMs;
    dialog_.start(out);
}

login_layer::result login_layer::input(const unsigned char* p, std::size_t n, bytes& out) {
    std::size_t took = dialog_.input(p, n, out);
    // With 4000 of 4096 bytes held and 200 left over, room is 96: the first 96 are kept and the
    // other 104 dropped.
    std::size_t room = early_max_ > early_.size() ? early_max_ - early_.size() : 0;
    std::size_t keep = n - took < room ? n - took : room;
    early_.insert(early_.end(), p + took, p + took + keep);
    return moved(out);
}

login_layer::result login_layer::step(bytes& out) {
    dialog_.step(out);
    return moved(out);
}

bool login_layer::out_of_time(long long now) {
    if (now < until_) return false;
    if (until_)
        std::fprintf(stderr, "comlink: %s: no login in %lld s\n", peer_.c_str(), kLoginMs / 1000);
    // With the limit at 0, later calls still return true but log nothing more.
    until_ = 0;
    return true;
}

// After the dialog moved: what was typed ahead goes to its next prompt, the
// log hears of it, and its end is said.
login_layer::result login_layer::moved(bytes& out) {
    while (!early_.empty() && dialog_.state() == login::dialog::state::asking) {
        std::size_t took = dialog_.input(early_.data(), early_.size(), out);
        early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(took));
    }
    for (const std::string& note : dialog_.take_notes())
        std::fprintf(stderr, "comlink: %s: %s\n", peer_.c_str(), note.c_str());
    switch (dialog_.state()) {
        case login::dialog::state::done:
            // early_ is not cleared here, unlike in the next two cases: take_early hands it to the
            // session.
            user_ = dialog_.user();
            std::fprintf(stderr, "comlink: %s: logged in as %s\n", peer_.c_str(), user_.c_str());
            return result::done;
        case login::dialog::state::refused: early_.clear(); return result::refused;
        case login::dialog::state::waiting:
            early_.clear();  // typed before a failure's delay: not taken, as while it runs
            return result::asking;
        default: return result::asking;
    }
}

void offer_binary(telnet::filter& f, bytes& out) {
    f.start(out);
    f.request_local(telnet::OPT_BINARY, true, out);
    f.request_remote(telnet::OPT_BINARY, true, out);
}

}  // namespace net
}  // namespace tool
