// listen:...,keep, listen:...,share and listen:...,http: a listener that
// stays, its clients one side of the session together (the hub).
//
// ,keep serves one client at a time and the next after it, the other side
// (the port and its settings) kept open between them; a client that comes
// meanwhile is told who holds the port. ,share lets every client join: what
// the other side sends goes to all of them, and the policy says whose typing
// goes to it (one: the first client writes and the others watch until it
// leaves or a watcher takes over; all: everyone's).
//
// ,http serves a web terminal on the same port: a connection whose first
// bytes are an HTTP request gets the page, its files, or a WebSocket that
// joins the session; one that sends anything else, or nothing for a quarter
// of a second, is a telnet or raw client as without ,http.
//
// The listening socket and every client are descriptors of the hub's own
// (many_descriptors), waited on in the session's one loop: a client is
// served when the loop finds it ready. The hub's in_fd is an eventfd,
// signalled while typing waits for the other side, so that the session reads
// it at once whoever took it in. The other side's output is kept once in a
// ring that every client reads at its own place (and once more, escaped, for
// telnet clients); a client that stays a bound behind is dropped, so a
// stalled client never slows the line or the others, and the memory does not
// grow with the number of clients.
//
// Three files: share.cpp the hub (the ring and its history, whose typing
// goes on, who is dropped), share_roles.cpp what a connection is and how it
// becomes the next thing (the table below), share_web.cpp the web routes.
#pragma once

#include <sys/socket.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/kinds.h"
#include "net/stack.h"
#include "proto/web.h"

namespace tool {
namespace share {

constexpr std::size_t kBehind = 4 << 20;    // a client's queue, at most
constexpr std::size_t kToDevice = 1 << 16;  // typing gathered for the other side
constexpr unsigned char kTakeOver = 0x14;   // Ctrl+T from a watcher
constexpr std::size_t kCallers = 64;        // connections not yet in the session, at most
constexpr std::size_t kCallersFrom = 16;    // and of those, from one address
constexpr int kSniffMs = 250;      // for a connection's first bytes, when ,http tells them apart
constexpr int kRequestMs = 10000;  // for a whole request head
constexpr int kCloseMs = 2000;     // for the far end's close, once ours is sent
constexpr std::size_t kMaxFrame = 1 << 20;           // a WebSocket frame from a browser, at most
constexpr std::size_t kMaxMessage = 1 << 20;         // and a whole message
constexpr std::size_t kFrameOut = 1 << 16;           // output framed for a browser at a time
constexpr long long kCookieMs = 12LL * 3600 * 1000;  // a browser's login lasts
constexpr std::size_t kMaxForm = 4096;               // a login form's body, at most
constexpr int kStarvedMs = 250;  // out of descriptors: the listener rests this long

// The other side's output, as one stream that clients read at their own
// places (absolute offsets).
struct ring {
    telnet::bytes buf;
    unsigned long long start = 0;  // the offset of buf[0]
    unsigned long long end() const { return start + buf.size(); }
    void add(const unsigned char* p, std::size_t n) { buf.insert(buf.end(), p, p + n); }
    // Keeps the last keep bytes at least, trimming only once twice that
    // waits, so that trimming costs little per byte.
    void trim(std::size_t keep) {
        if (buf.size() <= 2 * keep) return;
        std::size_t cut = buf.size() - keep;
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(cut));
        start += cut;
    }
};

// What a connection is now. Each role's rules are one row of the table in
// share_roles.cpp; the transitions, with what makes them:
//
//   (accepted)  -> securing   ,tls
//               -> sniffing   ,http
//               -> login      users=
//               -> stream     otherwise (or turned away)
//   securing    -> sniffing   handshake done, ,http
//               -> login      handshake done, users=
//               -> stream     handshake done
//   sniffing    -> http       its first bytes are a request
//               -> login      users=: a key, or telnet's answers, after the nudge
//               -> stream     other bytes, or silence for kSniffMs
//   http        -> web        GET /ws upgraded
//               -> closing    answered (a page, a file, a refusal, a timeout)
//   login       -> stream     through
//               -> closing    refused, or out of time
//   stream, web -> closing    dropped, or a browser's close
//   closing     -> (closed)   its far end's end, or kCloseMs
//
// Ending a client has three verbs: drop() takes one in the session out of
// it, with a reason; close_after() ends a connection in order (what waits
// for it goes, our side is shut, its end is awaited); close_at_once() ends
// it now. The others are told through leave(), which drop() and a
// browser's close call.
enum class role { securing, sniffing, http, login, stream, web, closing };

struct role_rules {
    const char* name;
    // Takes the other side's output; its typing counts; a broken
    // connection is a drop (others are told), not a close.
    bool in_session;
    // Read whatever typing waits for the other side: what it sends is not
    // typing (a request, a handshake, a login).
    bool reads_always;
};
const role_rules& rules(role r);

struct client {
    int fd = -1;
    std::string peer;
    std::string from;            // the address it counts under among callers
    unsigned long long seq = 0;  // the order it came in
    role r = role::stream;
    std::unique_ptr<telnet::filter> tn;
    std::unique_ptr<web::reader> ws;
    std::unique_ptr<net::tls_layer> tls;
    std::unique_ptr<net::login_layer> login;  // users=: a telnet or raw client's
    // users=, web: a login form's password under check, and the name.
    std::shared_ptr<login_check> web_check;
    std::string web_name;
    bool logged_in = false;
    bool nudged = false;  // sniffing: said nothing, and was offered telnet (users=)
    std::string user;     // web: whom the request's cookie names
    telnet::bytes own;    // the command's lines, answers and responses, for this client alone
    std::size_t own_off = 0;
    unsigned long long pos = 0;  // where it reads its output ring
    bool writer = false;
    bool view = false;           // a browser tab that only views
    bool told_watching = false;  // its typing was refused once, and it was told why
    std::time_t joined = 0;
    bool want_out = false;   // waits for room
    bool held = false;       // its typing waits in its socket for the other side
    bool dead = false;       // closed; deleted at the next sweep
    std::string head;        // sniffing, http: what came so far
    long long deadline = 0;  // securing, sniffing, http, login, closing: when it is given up
    bool shut = false;       // closing: its sending side is shut, its end awaited
    // web: the frame of ring output under way (its header, what is left of it).
    unsigned char hdr[10];
    std::size_t hdr_len = 0, hdr_off = 0, frame_left = 0;
    unsigned long long typed = 0;  // bytes it typed, for a host's status
    unsigned long long first = 0;  // where it began reading its ring
};

class hub;
// The shared listeners of one port that keep one writer among all their
// clients (a host's port with several listeners); they run on one thread.
struct writer_seat {
    std::vector<hub*> hubs;
};

// True when pos falls between the two bytes of a doubled IAC in the
// escaped ring: a line of the command's own may not go there, nor may a
// client start reading there.
bool mid_pair(const ring& r, unsigned long long pos);
// True when the listener is bound to a loopback address.
bool on_loopback(int fd);
// The address a caller counts under, as bytes: an IPv6 one by its /64.
std::string caller_address(const sockaddr_storage& sa);
bool has_param(const std::string& query, const std::string& name);

class hub : public side, public many_writers, public timed, public many_descriptors {
public:
    hub(const listen_options& e, int listen_fd, std::string where,
        std::shared_ptr<tls::context> tls, std::shared_ptr<login_book> book);
    ~hub() override;

    abilities can() override {
        abilities a;
        a.writers = this;
        a.timer = this;
        a.fds = this;
        return a;
    }

    bool connect(std::string& error, const std::atomic<int>&) override;
    std::size_t read(unsigned char* p, std::size_t n) override;
    std::string author() const override { return author_; }
    input check_input(short) override { return input::open; }  // clients come and go
    std::size_t held() override { return waiting_; }
    std::size_t room(bool) override { return SIZE_MAX; }
    bool output_lost() override { return false; }
    bool gone() override { return link->Abort != 0; }
    std::size_t send(const unsigned char* p, std::size_t n) override;
    bool needs_tick() override {
        return !clients_.empty() || !callers_.empty() || listen_again_ != 0;
    }
    bool tick() override;
    void poll_with(poll_set* set) override;
    void ready(void* tag, short revents) override;

    // A host's: a line each client hears as it joins, the listeners that
    // share one writer, the clients as its status shows them, and a kick.
    void greet(const std::string& text) { banner_ = text; }
    void join_seat(std::shared_ptr<writer_seat> s);
    std::vector<share_client> snapshot() const;
    bool kick(unsigned long long id, const std::string& why);

private:
    ring& ring_of(client* c) { return c->tn ? escaped_ : output_; }
    std::string scheme() const { return tls_ ? "https" : "http"; }
    void mark_typed();
    void watch_own();
    void listen_now();

    // share.cpp: the session, its writer and its drops.
    std::string refusal() const;
    void join(client* c);
    std::string take_hint(client* c) const;
    client* writer() const;
    client* any_writer() const;
    bool promote();
    void taken_over(const std::string& by);
    void typing(client* c, const unsigned char* p, std::size_t n);
    void take_over(client* c);
    void states();
    void tell(client* c, const std::string& what);
    void tell_others(client* c, const std::string& what, client* also_not = nullptr);
    void drop(client* c, const char* why);
    void leave(client* c);

    // share_roles.cpp: what each connection is, and its bytes both ways.
    void become(client* c, role r);
    void accept_clients();
    std::string make_room(client* c);
    void secure(client* c);
    ssize_t receive(client* c, unsigned char* buf, std::size_t n);
    void say_now(client* c, const std::string& line);
    void watch(client* c, bool out);
    void hold(client* c, bool on);
    void admit_stream(client* c);
    void begin_login(client* c);
    void answers();
    void login_moved(client* c, net::login_layer::result r);
    void speak_telnet(client* c);
    void become_stream(client* c);
    void leave_callers(client* c);
    void hear(client* c);
    void take_input(client* c, const unsigned char* p, std::size_t n);
    void timed_out(client* c, long long now);
    void close_after(client* c);
    void close_at_once(client* c);
    bool flush(client* c);
    void sweep();

    // share_web.cpp: the page, its files, the WebSocket, the login form.
    bool request_head(client* c);
    std::string cookie_user(const web::request& req);
    void login_page(client* c, bool failed);
    void see_other(client* c, const std::string& where, const std::string& extra = {});
    void login_post(client* c, const web::request& req, const std::string& host,
                    const std::string& body);
    void web_checked(client* c);
    void route(client* c, const web::request& req, const std::string& rest);
    void upgrade(client* c, const web::request& req, const std::string& host,
                 const std::string& rest);
    bool messages(client* c);
    void close_web(client* c, unsigned short code, const std::string& why);
    void answer(client* c, const std::string& text);

    listen_options e_;
    int listen_fd_;
    std::string where_;
    std::shared_ptr<tls::context> tls_;
    std::shared_ptr<login_book> book_;
    std::shared_ptr<waker> wake_;  // the book's worker answered a check
    poll_set* set_ = nullptr;      // the session loop's, while it runs
    struct session_cookie {
        std::string user;
        long long until = 0;
    };
    std::map<std::string, session_cookie> cookies_;  // a browser's login, by its token
    bool loopback_ = false;
    std::vector<client*> clients_;  // in the session, in the order they came
    std::vector<client*> callers_;  // not yet in it, or closing
    std::vector<client*> held_;     // whose typing waits in their sockets
    unsigned long long callers_seen_ = 0;
    std::vector<client*> gone_;
    int watch_ = 0;           // of the other side's going and coming back
    bool other_here_ = true;  // the other side (a device with ,wait) is there
    // Typing for the other side, by writer, in the order it came.
    struct segment {
        std::string author;
        telnet::bytes bytes;
    };
    std::vector<segment> to_device_;
    std::size_t waiting_ = 0;
    std::string author_;  // whose bytes the last read gave
    ring output_;         // as it is: raw and browser clients
    ring escaped_;        // escaped: telnet clients
    telnet::bytes escaped_buf_;
    bool typed_marked_ = false;          // in_fd is signalled
    std::string banner_;                 // told to each client as it joins
    std::shared_ptr<writer_seat> seat_;  // with the other listeners of a host's port
    // Without a session loop's set (a host's port runs the hub inside a side
    // of its own): the hub's own epoll set, in_fd, served in read and tick.
    class own_set : public poll_set {
    public:
        int ep = -1;
        void watch(int fd, short events, void* tag) override;
        void unwatch(int fd) override;
    } own_;
    void serve();
    int typed_fd_ = -1;           // an eventfd, signalled while to_device_ holds bytes
    bool starved_ = false;        // out of descriptors, said once
    long long listen_again_ = 0;  // the listener is waited on again then (0: it is)
};

}  // namespace share
}  // namespace tool
