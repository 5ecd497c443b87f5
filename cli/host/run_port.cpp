// The host's one reach into the command's machinery. A port is the session
// of `comlink bridge listen:...,share serial:DEV,wait`: its endpoints are
// made from the command's own endpoint texts, so that the grammar, and not
// the classes behind it, is what this file depends on. One side is the
// serial line; the other is a fan over the port's listeners: each shared
// listener is a listen:...,share side as bridge opens it, and an rfc2217
// listener serves one client at a time through listen:...,rfc2217, the next
// caller accepted once it left. The fan's output goes to every listener;
// its input is whichever listener's writer typed.
//
// Each port runs on a thread of its own with its own loop and its own stop,
// so that nothing one port's device or clients do reaches another port.
// The host's other threads reach a running port only through requests that
// the port's thread runs (status, kick, the last line at its end).
#include "host/run_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "endpoint/endpoint.h"
#include "endpoint/kinds.h"
#include "endpoint/side.h"
#include "os/clock.h"
#include "os/listener.h"
#include "os/notice.h"
#include "os/resolve.h"
#include "proto/trafficlog.h"
#include "session/relay.h"

namespace tool {
namespace host {
namespace {

constexpr std::size_t kRemoteBehind = 4 << 20;  // an rfc2217 client's queue, at most
constexpr int kRestartMs = 1000;                // a port whose session failed starts again
constexpr int kAnswerMs = 2000;                 // for a port's thread to answer a request
constexpr int kWakeMs = 50;                     // a port being ended is looked at this often

const char* kind_word(listener_kind k) {
    switch (k) {
        case listener_kind::raw: return "raw";
        case listener_kind::telnet: return "telnet";
        case listener_kind::rfc2217: return "rfc2217";
        case listener_kind::http: return "http";
    }
    return "raw";
}

std::string serial_text(const port_config& p) {
    return "serial:" + p.device + "," + std::to_string(p.baud) + "," + p.framing +
           ",flow=" + p.flow + ",wait";
}

std::string listen_text(const port_config& p, const listener_config& l) {
    std::string t = "listen:" + l.address;
    if (l.kind == listener_kind::rfc2217) {
        t += ",rfc2217";
    } else {
        t += std::string(",share=") + (p.share_all ? "all" : "one") + ",history=" + p.history;
        if (p.max_clients) t += ",max=" + std::to_string(p.max_clients);
        if (l.kind == listener_kind::telnet) t += ",telnet";
        if (l.kind == listener_kind::http) t += ",http";
    }
    if (l.tls) {
        t += ",tls,cert=" + l.cert + ",key=" + l.key;
        if (!l.clientca.empty()) t += ",clientca=" + l.clientca;
    }
    if (!l.users.empty()) t += ",users=" + l.users;
    return t;
}

// The port's rfc2217 listener: the listening socket stays the fan's, and
// each caller is served by a listen:...,rfc2217 side of its own, handed a
// copy of the socket to accept from.
struct remote_slot {
    endpoint e;
    int listen_fd = -1;
    std::string where;
    std::shared_ptr<tls::context> tls;
    std::shared_ptr<login_book> book;
    std::unique_ptr<side> client;
    telnet::bytes out;  // the line's output waiting for the client's room
    std::size_t out_off = 0;
    bool want_out = false;
    short revents = 0;              // what the set showed on the client since its last read
    int place = 0;                  // the listener's place in the port's list, from 1
    unsigned long long served = 0;  // callers so far: the number of the one served
    unsigned long long typed = 0, shown = 0;  // the one served: bytes from it, to it
};

// What a side the fan holds can do beyond its core, asked of it where the
// fan hands a call on (a held side's abilities are its own to use).
bool ticks(side& s) {
    abilities a = s.can();
    return a.timer && a.timer->needs_tick();
}
bool tick(side& s) {
    abilities a = s.can();
    return a.timer && a.timer->tick();
}
bool more_input(side& s) {
    abilities a = s.can();
    return a.gate && a.gate->more_input();
}
bool has_pending(side& s) {
    abilities a = s.can();
    return a.own && a.own->has_pending();
}
void pump(side& s) {
    abilities a = s.can();
    if (a.own) a.own->pump();
}
std::string author_of(side& s) {
    abilities a = s.can();
    return a.writers ? a.writers->author() : std::string();
}
std::string away(side& s) {
    abilities a = s.can();
    return a.reopen ? a.reopen->away() : std::string();
}

class fan : public side, public many_writers, public timed, public gated {
public:
    fan(std::vector<std::unique_ptr<side>> hubs, std::vector<std::string> hub_names,
        std::vector<int> hub_places, std::vector<std::unique_ptr<remote_slot>> remotes)
        : hubs_(std::move(hubs)),
          hub_names_(std::move(hub_names)),
          hub_places_(std::move(hub_places)),
          remotes_(std::move(remotes)) {
        name = "the port's listeners";
    }
    abilities can() override {
        abilities a;
        a.writers = this;
        a.timer = this;
        a.gate = this;
        return a;
    }
    ~fan() override {
        for (auto& r : remotes_) {
            r->client.reset();
            if (r->listen_fd >= 0) ::close(r->listen_fd);
        }
        hubs_.clear();
        if (wake_ >= 0) ::close(wake_);
        if (in_fd >= 0) ::close(in_fd);
    }

    remote_line* line = nullptr;  // the serial side's, for rfc2217 clients
    unsigned idle_s = 0;

    bool connect(std::string& error, const std::atomic<int>& stop) override {
        in_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (in_fd < 0 || wake_ < 0) {
            error = "epoll: " + cause(errno);
            return false;
        }
        link = std::make_unique<TPipe>();  // for Abort; the side's I/O is its own
        add(wake_, EPOLLIN, &wake_);
        for (auto& h : hubs_) {
            if (!h->connect(error, stop)) return false;
            add(h->in_fd, EPOLLIN, h.get());
        }
        for (auto& r : remotes_) add(r->listen_fd, EPOLLIN, r.get());
        stop_ = &stop;
        return true;
    }

    // Runs f on the port's thread, soon.
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(std::move(f));
        }
        eventfd_write(wake_, 1);
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        serve();
        // Round the listeners, so that a busy one keeps no other waiting.
        std::size_t count = hubs_.size();
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t i = (next_ + k) % count;
            std::size_t got = hubs_[i]->read(p, n);
            if (got) {
                author_ = author_of(*hubs_[i]);
                next_ = i + 1;
                return got;
            }
        }
        for (auto& r : remotes_) {
            if (!r->client) continue;
            std::size_t got = r->client->read(p, n);
            if (got) {
                author_ = r->where;
                r->typed += got;
                return got;
            }
            // As the session judges a side: a read that gave nothing after
            // the set showed the socket asks whether its input ended.
            short ev = r->revents;
            r->revents = 0;
            if (ev && (r->client->check_input(ev) != input::open || r->client->output_lost()))
                end_remote(*r);
        }
        return 0;
    }

    // The line each client of a shared listener hears as it joins.
    void greet(const std::string& text) {
        for (auto& h : hubs_) share_banner(*h, text);
    }
    std::string author() const override { return author_; }
    input check_input(short) override { return input::open; }  // clients come and go
    std::size_t held() override {
        std::size_t n = 0;
        for (auto& h : hubs_) n += h->held();
        for (auto& r : remotes_)
            if (r->client) n += r->client->held();
        return n;
    }
    bool paused() override { return false; }
    bool readable() override { return true; }
    bool more_input() override {
        for (auto& r : remotes_)
            if (r->client && tool::host::more_input(*r->client)) return true;
        return false;
    }
    std::size_t room(bool) override { return SIZE_MAX; }
    bool output_lost() override { return false; }
    bool gone() override { return link->Abort != 0; }

    std::size_t send(const unsigned char* p, std::size_t n) override {
        for (auto& h : hubs_) h->send(p, n);
        for (auto& r : remotes_) {
            if (!r->client) continue;
            r->out.insert(r->out.end(), p, p + n);
            if (r->out.size() - r->out_off > kRemoteBehind) {
                std::fprintf(stderr, "comlink: %s: the rfc2217 client fell behind; dropped\n",
                             r->where.c_str());
                end_remote(*r);
                continue;
            }
            flush(*r);
        }
        return n;
    }

    bool needs_tick() override {
        for (auto& h : hubs_)
            if (ticks(*h)) return true;
        for (auto& r : remotes_)
            if (r->client) return true;
        return false;
    }
    bool tick() override {
        serve();
        for (auto& h : hubs_) tool::host::tick(*h);
        for (auto& r : remotes_) {
            if (!r->client) continue;
            if (tool::host::tick(*r->client)) {
                end_remote(*r);
                continue;
            }
            if (has_pending(*r->client)) pump(*r->client);
            flush(*r);
        }
        if (idle_s) idle_check();
        return false;
    }

    // Every client, as status shows them.
    std::vector<client_status> clients() {
        std::vector<client_status> out;
        for (std::size_t i = 0; i < hubs_.size(); ++i)
            for (const share_client& c : share_clients(*hubs_[i])) {
                client_status s;
                s.listener = hub_names_[i];
                s.id = std::to_string(hub_places_[i]) + "." + std::to_string(c.id);
                s.peer = c.peer;
                s.user = c.user;
                s.writer = c.writer;
                s.web = c.web;
                s.since = c.joined;
                s.typed = c.typed;
                s.shown = c.shown;
                out.push_back(s);
            }
        for (auto& r : remotes_)
            if (r->client) {
                client_status s;
                s.listener = "rfc2217 " + r->where;
                s.id = std::to_string(r->place) + "." + std::to_string(r->served);
                s.peer = remote_peer_;
                s.writer = true;
                s.since = remote_since_;
                s.typed = r->typed;
                s.shown = r->shown;
                out.push_back(s);
            }
        return out;
    }

    bool kick(const std::string& id, const std::string& why) {
        bool any = false;
        for (std::size_t i = 0; i < hubs_.size(); ++i)
            for (const share_client& c : share_clients(*hubs_[i]))
                if (id.empty() || id == std::to_string(hub_places_[i]) + "." + std::to_string(c.id))
                    any = share_kick(*hubs_[i], c.id, why) || any;
        for (auto& r : remotes_)
            if (r->client &&
                (id.empty() || id == std::to_string(r->place) + "." + std::to_string(r->served))) {
                std::string line = "\r\ncomlink: " + why + "\r\n";
                r->out.insert(r->out.end(), line.begin(), line.end());
                flush(*r);
                end_remote(*r);
                any = true;
            }
        return any;
    }

private:
    void add(int fd, unsigned events, void* tag) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag;
        epoll_ctl(in_fd, EPOLL_CTL_ADD, fd, &ev);
    }

    void serve() {
        eventfd_t v;
        if (eventfd_read(wake_, &v) == 0) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard<std::mutex> g(lock_);
                now.swap(requests_);
            }
            for (auto& f : now) f();
        }
        epoll_event events[16];
        int n = epoll_wait(in_fd, events, 16, 0);
        for (int i = 0; i < n; ++i)
            for (auto& r : remotes_) {
                if (events[i].data.ptr == r.get()) {
                    accept_remote(*r);
                } else if (events[i].data.ptr == &r->client && r->client) {
                    if (events[i].events & EPOLLOUT) {
                        pump(*r->client);
                        flush(*r);
                    }
                    if (r->client && (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLIN)))
                        r->revents =
                            static_cast<short>((events[i].events & EPOLLIN ? POLLIN : 0) |
                                               (events[i].events & EPOLLHUP ? POLLHUP : 0) |
                                               (events[i].events & EPOLLERR ? POLLERR : 0));
                }
            }
    }

    // An rfc2217 caller: served by a side of its own while the listening
    // socket is left alone, so that the next caller waits in its backlog.
    void accept_remote(remote_slot& r) {
        if (r.client) return;
        int copy = fcntl(r.listen_fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        std::string error;
        std::unique_ptr<side> c = open_listening(r.e.text, std::get<listen_options>(r.e.options),
                                                 copy, r.where, r.tls, r.book);
        if (!c) return;
        if (line) {
            abilities a = c->can();
            if (a.driver) a.driver->drive(line, "the port's line");
        }
        if (!c->connect(error, *stop_)) return;
        epoll_ctl(in_fd, EPOLL_CTL_DEL, r.listen_fd, nullptr);
        c->on_closing = [this](int fd) { epoll_ctl(in_fd, EPOLL_CTL_DEL, fd, nullptr); };
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        getpeername(c->in_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        remote_peer_ = address_text(reinterpret_cast<sockaddr*>(&sa), len);
        remote_since_ = std::time(nullptr);
        r.client = std::move(c);
        ++r.served;
        r.typed = r.shown = 0;
        r.out.clear();
        r.out_off = 0;
        r.want_out = false;
        add(r.client->in_fd, EPOLLIN, &r.client);
        if (has_pending(*r.client)) pump(*r.client);
    }

    void flush(remote_slot& r) {
        if (!r.client) return;
        while (r.out_off < r.out.size()) {
            std::size_t room = r.client->room(false);
            if (room == 0) break;
            std::size_t left = r.out.size() - r.out_off;
            std::size_t k = r.client->send(r.out.data() + r.out_off, left < room ? left : room);
            if (k == 0) break;
            r.out_off += k;
            r.shown += k;
        }
        if (r.client->output_lost()) {
            end_remote(r);
            return;
        }
        if (r.out_off == r.out.size()) {
            r.out.clear();
            r.out_off = 0;
        }
        bool want = r.out_off < r.out.size() || has_pending(*r.client);
        if (want != r.want_out) {
            epoll_event ev{};
            ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
            ev.data.ptr = &r.client;
            epoll_ctl(in_fd, EPOLL_CTL_MOD, r.client->in_fd, &ev);
            r.want_out = want;
        }
    }

    void end_remote(remote_slot& r) {
        if (!r.client) return;
        std::fprintf(stderr, "comlink: %s left\n", remote_peer_.c_str());
        if (r.client->in_fd >= 0) epoll_ctl(in_fd, EPOLL_CTL_DEL, r.client->in_fd, nullptr);
        r.client->close_down();
        r.client.reset();
        r.out.clear();
        r.out_off = 0;
        add(r.listen_fd, EPOLLIN, &r);
    }

    // A client that moved no byte either way for idle_s is ended.
    void idle_check() {
        long long now = now_ms();
        std::map<std::string, std::pair<unsigned long long, long long>> seen;
        for (const client_status& c : clients()) {
            unsigned long long moved = c.typed + c.shown;
            auto it = activity_.find(c.id);
            long long at =
                it == activity_.end() || it->second.first != moved ? now : it->second.second;
            if (now - at >= static_cast<long long>(idle_s) * 1000) {
                kick(c.id, "idle for " + std::to_string(idle_s) + " s");
                continue;
            }
            seen[c.id] = {moved, at};
        }
        activity_.swap(seen);
    }

    std::vector<std::unique_ptr<side>> hubs_;
    std::vector<std::string> hub_names_;
    std::vector<int> hub_places_;  // each one's place in the port's list, from 1
    std::vector<std::unique_ptr<remote_slot>> remotes_;
    std::size_t next_ = 0;
    std::string author_;
    int wake_ = -1;
    const std::atomic<int>* stop_ = nullptr;
    std::mutex lock_;
    std::vector<std::function<void()>> requests_;
    std::string remote_peer_;
    std::time_t remote_since_ = 0;
    std::map<std::string, std::pair<unsigned long long, long long>> activity_;
};

struct built {
    std::unique_ptr<side> line;
    std::unique_ptr<fan> listeners;
    std::vector<std::string> names;  // "telnet 127.0.0.1:7001"
};

// The port's endpoints, opened up to where they would wait: listeners bound,
// the device opened or found missing.
bool build(const port_config& p, built& b, const std::atomic<int>& stop, std::string& why) {
    endpoint se;
    if (!tool::parse(serial_text(p), {}, se, why)) return false;
    std::vector<std::unique_ptr<side>> hubs;
    std::vector<std::string> hub_names;
    std::vector<int> hub_places;
    std::vector<std::unique_ptr<remote_slot>> remotes;
    int place = 0;
    for (const listener_config& l : p.listeners) {
        ++place;
        endpoint e;
        if (!tool::parse(listen_text(p, l), {}, e, why)) return false;
        std::string kind = kind_word(l.kind);
        if (l.kind != listener_kind::rfc2217) {
            std::unique_ptr<side> h = open(e, why);
            if (!h) return false;
            // The address it took, for status (port 0 picks one).
            hubs.push_back(std::move(h));
            hub_names.push_back(kind + " " + l.address);
            hub_places.push_back(place);
            b.names.push_back(kind + " " + l.address);
            continue;
        }
        auto r = std::make_unique<remote_slot>();
        r->e = e;
        r->place = place;
        const listen_options& o = std::get<listen_options>(e.options);
        if (o.tls.on && !(r->tls = tls::context::server(o.tls, why))) return false;
        if (!o.users.empty() && !(r->book = open_login_book(o.users, why))) return false;
        r->listen_fd = listen_on(o.at.host, o.at.port, SOMAXCONN, stop, why);
        if (r->listen_fd < 0) {
            why = "cannot listen on " + quoted(e.text) + ": " + why;
            return false;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        getsockname(r->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
        r->where = address_text(reinterpret_cast<sockaddr*>(&bound), len);
        b.names.push_back(kind + " " + r->where);
        remotes.push_back(std::move(r));
    }
    // One writer for the port, whichever listener its clients came to.
    if (!p.share_all && hubs.size() > 1) {
        std::vector<side*> sides;
        for (auto& h : hubs) sides.push_back(h.get());
        share_one_writer(sides);
    }
    b.line = open(se, why);
    if (!b.line) return false;
    b.line->name = p.name + " (" + p.device + ")";  // what its notices call it
    b.listeners = std::make_unique<fan>(std::move(hubs), std::move(hub_names),
                                        std::move(hub_places), std::move(remotes));
    b.listeners->line = b.line->can().line;
    b.listeners->idle_s = p.idle_s;
    return true;
}

class port_thread : public running_port {
public:
    explicit port_thread(const port_config& p) : p_(p) {}
    ~port_thread() override { end("the host stops"); }

    bool start(std::string& why) {
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        thread_ = std::thread([this, &started] { run(started); });
        why = result.get();
        if (!why.empty()) {
            thread_.join();
            return false;
        }
        return true;
    }

    void end(const std::string& why) override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            ending_ = why;
            if (fan_)
                fan_->post([this, why] {
                    // One line to every client, then the session stops.
                    if (fan_) fan_->kick("", why);
                    stop_ = 1;
                });
            else
                stop_ = 1;
        }
        // A session that reads nothing from its listeners for now (a line
        // held by flow control, with bytes for it) runs no request: it is
        // stopped from here, and woken by the signal pipe that every
        // session's loop watches.
        for (int waited = 0; !finished_; waited += kWakeMs) {
            if (waited >= kAnswerMs) {
                stop_ = 1;
                ::kill(::getpid(), SIGCHLD);
            }
            ::poll(nullptr, 0, kWakeMs);
        }
        thread_.join();
    }

    port_status status() override {
        port_status s;
        s.name = p_.name;
        s.description = p_.description;
        s.device = p_.device;
        s.log = p_.log;
        auto answer = std::make_shared<std::promise<port_status>>();
        std::future<port_status> got = answer->get_future();
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!fan_) {
                s.settings = p_.settings();
                s.state = state_.empty() ? "starting" : state_;
                return s;
            }
            fan_->post([this, answer, s]() mutable {
                s.present = away(*line_).empty();
                remote_line* rl = line_->can().line;
                s.settings = rl ? rfc2217::describe(rl->current()) : p_.settings();
                s.listeners = names_;
                s.clients = fan_->clients();
                s.state = "running";
                answer->set_value(s);
            });
        }
        // A port whose session ends meanwhile drops the request unanswered.
        if (got.wait_for(std::chrono::milliseconds(kAnswerMs)) == std::future_status::ready) {
            try {
                return got.get();
            } catch (const std::future_error&) {
            }
        }
        s.settings = p_.settings();
        s.state = "busy (its thread did not answer)";
        return s;
    }

    bool kick(const std::string& id, std::string& why) override {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> got = answer->get_future();
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!fan_) {
                why = "the port is not running";
                return false;
            }
            fan_->post(
                [this, answer, id] { answer->set_value(fan_->kick(id, "ended by the host")); });
        }
        bool done = false;
        if (got.wait_for(std::chrono::milliseconds(kAnswerMs)) == std::future_status::ready) {
            try {
                done = got.get();
            } catch (const std::future_error&) {
                why = "the port did not answer";
                return false;
            }
        } else {
            why = "the port did not answer";
            return false;
        }
        if (!done) {
            why = id.empty() ? "no client on " + p_.name : "no client " + id + " on " + p_.name;
            return false;
        }
        return true;
    }

    const port_config& config() const override { return p_; }

private:
    void run(std::promise<std::string>& started) {
        run_sessions(started);
        finished_ = true;
    }

    void run_sessions(std::promise<std::string>& started) {
        bool first = true;
        while (!stop_) {
            built b;
            std::string why;
            traffic_log log;
            std::string log_path;
            traffic_log::rotation rotation;
            bool ok = build(p_, b, stop_, why);
            if (ok && !p_.log.empty()) {
                ok = traffic_log::parse_target(p_.log, log_path, rotation, why) &&
                     log.open(log_path, false, why, &stop_, rotation);
            }
            if (ok) ok = b.listeners->connect(why, stop_);
            if (ok) {
                b.line->wait_in_session = true;
                ok = b.line->connect(why, stop_);
            }
            if (!ok) {
                why = p_.name + ": " + why;
                if (first) {
                    started.set_value(why);
                    return;
                }
                note_state(why);
                std::fprintf(stderr, "comlink: %s\n", why.c_str());
                wait_ms(kRestartMs);
                continue;
            }
            if (b.line->wait_in_session) tool::host::tick(*b.line);
            std::string banner = p_.banner_text;
            if (banner.empty())
                banner = p_.name + (p_.description.empty() ? "" : " (" + p_.description + ")") +
                         ", " + p_.settings();
            {
                std::lock_guard<std::mutex> g(lock_);
                line_ = b.line.get();
                names_ = b.names;
                fan_ = b.listeners.get();
                state_ = "running";
            }
            if (p_.banner) b.listeners->greet(banner);
            if (first) started.set_value({});
            first = false;
            std::string away = tool::host::away(*b.line);
            if (!away.empty()) other_side_gone(away);
            if (log.active()) log.note("port " + p_.name + ": > to " + p_.device + ", < from it");
            ending end = relay(*b.listeners, *b.line, stop_, log.active() ? &log : nullptr);
            (void)end;
            {
                std::lock_guard<std::mutex> g(lock_);
                fan_ = nullptr;
                line_ = nullptr;
            }
            b.line->close_down();
            if (!b.line->failure.empty() && !stop_) {
                note_state(b.line->failure);
                std::fprintf(stderr, "comlink: %s: %s; starting again\n", p_.name.c_str(),
                             b.line->failure.c_str());
            }
            if (!stop_) wait_ms(kRestartMs);
        }
    }

    void note_state(const std::string& s) {
        std::lock_guard<std::mutex> g(lock_);
        state_ = s;
    }
    void wait_ms(int ms) {
        for (int i = 0; i < ms / 50 && !stop_; ++i) ::poll(nullptr, 0, 50);
    }

    port_config p_;
    std::thread thread_;
    std::atomic<int> stop_{0};
    std::atomic<bool> finished_{false};
    std::mutex lock_;
    fan* fan_ = nullptr;
    side* line_ = nullptr;
    std::vector<std::string> names_;
    std::string state_, ending_;
};

}  // namespace

bool check_port(const port_config& p, const std::string& path, std::string& why) {
    endpoint e;
    if (!tool::parse(serial_text(p), {}, e, why)) {
        why = where(path, p.line, p.column) + p.name + ": " + why;
        return false;
    }
    for (const listener_config& l : p.listeners) {
        if (!tool::parse(listen_text(p, l), {}, e, why)) {
            why = where(path, l.line, l.column) + "listen: " + why;
            return false;
        }
    }
    return true;
}

std::unique_ptr<running_port> start_port(const port_config& p, std::string& why) {
    auto out = std::make_unique<port_thread>(p);
    if (!out->start(why)) return nullptr;
    return out;
}

}  // namespace host
}  // namespace tool
