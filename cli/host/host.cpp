// The host's main thread: it reads the file, starts a thread per port,
// answers the control socket, and takes the signals. A request is one line
// ("status", "status json", "reload", "kick PORT [CLIENT]"); the answer is
// its text, whose first line is "ok" or "error", and the connection closes.
// Requests are served one at a time with a bounded wait for each, so that a
// client that sends nothing holds the socket a second at most.
#include "host/host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/control.h"
#include "host/run_port.h"
#include "os/dnssd.h"
#include "os/signals.h"
#include "proto/web.h"

namespace tool {
namespace host {
namespace {

constexpr int kRequestMs = 1000;  // for a control client's whole request
// Tested before each read of up to 256 bytes, so a line without a newline may grow to 1023 + 256 =
// 1279 bytes before it is cut off.
constexpr std::size_t kMaxRequest = 1024;

// Global because a signal handler is given no object to work on: on_hup writes to the second end,
// and the supervisor's loop polls the first.
int hup_pipe[2] = {-1, -1};

// Does no more than write one byte, since a reload allocates and locks, which a signal handler
// must not do. errno is put back because the signal may land between a failed call and the code
// that reads its errno.
void on_hup(int) {
    int saved = errno;
    unsigned char b = 1;
    ssize_t r = write(hup_pipe[1], &b, 1);
    (void)r;  // a full pipe holds a reload already
    errno = saved;
}

// The file read and every port checked: false with every mistake in error.
bool read_config(const std::string& path, config& c, std::string& error) {
    // A file that does not load has no ports worth checking, so its own mistakes are reported
    // alone.
    if (!load(path, c, error)) return false;
    bool ok = true;
    for (const port_config& p : c.ports) {
        std::string why;
        // The loop goes on after a bad port, so that one run reports the mistakes of all the
        // ports, joined by newlines.
        if (!check_port(p, path, why)) {
            error += (error.empty() ? "" : "\n") + why;
            ok = false;
        }
    }
    // Filled in here so that check, open_control and the messages can use c.control without asking
    // whether the file gave one.
    if (c.control.empty()) c.control = default_control();
    return ok;
}

// Local time, for people to read; the 19 characters of the format and the closing zero fit the 32
// bytes.
std::string clock_text(std::time_t t) {
    char buf[32];
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// This text is also read by program: find_served in named.cpp takes a line that starts without a
// space as a new port, and looks for the words device and listen and for the ending " (present)".
// A change to the layout or to these words must be made there too, or port:NAME no longer finds
// its port.
std::string status_text(const std::vector<port_status>& ports) {
    std::ostringstream o;
    for (const port_status& p : ports) {
        o << p.name << (p.description.empty() ? "" : " (" + p.description + ")") << ": " << p.state
          << "\n";
        o << "  device   " << p.device << (p.present ? " (present)" : " (missing)") << "\n";
        o << "  line     " << p.settings << "\n";
        for (const std::string& l : p.listeners) o << "  listen   " << l << "\n";
        o << "  log      " << (p.log.empty() ? "none" : p.log) << "\n";
        if (p.clients.empty()) o << "  clients  none\n";
        for (const client_status& c : p.clients)
            o << "  client   " << c.id << " " << c.peer << (c.user.empty() ? "" : " as " + c.user)
              << (c.writer ? " writer" : " watcher") << (c.web ? " (web)" : "") << " since "
              << clock_text(c.since) << ", " << c.typed << " bytes in, " << c.shown << " out\n";
    }
    return o.str();
}

// The same facts as status_text for programs, on a single line. Text goes through json_string so
// that quotes in a description cannot break the document, and since is a plain number of seconds
// rather than local time.
std::string status_json(const std::vector<port_status>& ports) {
    using web::json_string;
    std::ostringstream o;
    o << "{\"ports\":[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const port_status& p = ports[i];
        o << (i ? "," : "") << "{\"name\":" << json_string(p.name)
          << ",\"description\":" << json_string(p.description)
          << ",\"state\":" << json_string(p.state) << ",\"device\":" << json_string(p.device)
          << ",\"present\":" << (p.present ? "true" : "false")
          << ",\"line\":" << json_string(p.settings) << ",\"log\":" << json_string(p.log)
          << ",\"listeners\":[";
        for (std::size_t k = 0; k < p.listeners.size(); ++k)
            o << (k ? "," : "") << json_string(p.listeners[k]);
        o << "],\"clients\":[";
        for (std::size_t k = 0; k < p.clients.size(); ++k) {
            const client_status& c = p.clients[k];
            o << (k ? "," : "") << "{\"id\":" << json_string(c.id)
              << ",\"listener\":" << json_string(c.listener)
              << ",\"address\":" << json_string(c.peer) << ",\"user\":" << json_string(c.user)
              << ",\"role\":" << (c.writer ? "\"writer\"" : "\"watcher\"")
              << ",\"web\":" << (c.web ? "true" : "false")
              << ",\"since\":" << static_cast<long long>(c.since) << ",\"bytes_in\":" << c.typed
              << ",\"bytes_out\":" << c.shown << "}";
        }
        o << "]}";
    }
    o << "]}\n";
    return o.str();
}

// What the network is told of a port: the listeners another machine can
// reach. One bound to loopback is not (nor a web terminal told no address,
// which listens there), nor one on a port the system picks, nor one with
// TLS, which a client found this way would not speak.
dnssd::port_entry announced_of(const port_config& p) {
    dnssd::port_entry e;
    e.name = p.name;
    e.description = p.description;
    // Indexed by the value of listener_kind, so the words must stay in the order of that enum.
    static const char* const kProtocol[] = {"raw", "telnet", "rfc2217", "http"};
    for (const listener_config& l : p.listeners) {
        if (l.tls) continue;
        // The last colon parts host from port, so that an IPv6 address keeps its own: "[::1]:7001"
        // gives 7001. Without a colon the whole text is the port.
        std::size_t colon = l.address.rfind(':');
        std::string port = colon == std::string::npos ? l.address : l.address.substr(colon + 1);
        if (colon == std::string::npos ? l.kind == listener_kind::http
                                       : web::loopback_host(l.address))
            continue;
        // strtoul gives 0 for text that does not start with a number, so such a port is passed
        // over together with a real 0.
        unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
        if (n == 0 || n > 65535) continue;
        e.listeners.push_back({kProtocol[static_cast<int>(l.kind)], static_cast<unsigned>(n)});
    }
    e.txt = {{"settings", p.settings()}};
    return e;
}

// Owns the control socket, the running ports and their announcements, and works on the main thread
// alone, so its fields need no lock. run reads the file, opens the socket, starts the ports and
// then loops over signals, reloads and requests. SIGHUP and the reload request both end in reload,
// which compares the new file with the ports that run. The destructor ends the ports on each way
// out of run, also when a start fails halfway.
class supervisor {
public:
    explicit supervisor(std::string path) : path_(std::move(path)) {}
    // Ports end before the control socket goes. control_fd_ is still -1 when open_control found
    // another host answering, so that host's socket file is left in place.
    ~supervisor() {
        end_all("the host stops");
        if (control_fd_ >= 0) {
            ::close(control_fd_);
            ::unlink(config_.control.c_str());
        }
    }

    int run() {
        std::string error;
        if (!read_config(path_, config_, error)) {
            std::fprintf(stderr, "%s\ncomlink: %s refused; nothing started\n", error.c_str(),
                         path_.c_str());
            return 1;
        }
        // Opened before any port starts, so that a second host on the same control path stops here
        // without having touched a device.
        if (!open_control(error)) {
            std::fprintf(stderr, "comlink: %s\n", error.c_str());
            return 1;
        }
        // Made before any port's thread, whose loop watches it too: the
        // threads then only read it.
        int sig = signal_pipe();
        for (const port_config& p : config_.ports) {
            if (p.profile()) continue;
            std::string why;
            // All or nothing at start: when one port fails, run returns and the destructor ends
            // those already started. A reload is more lenient and keeps the ports that work.
            std::unique_ptr<running_port> r = start_port(p, why);
            if (!r) {
                std::fprintf(stderr, "comlink: %s\ncomlink: %s refused; nothing started\n",
                             why.c_str(), path_.c_str());
                return 1;
            }
            ports_[p.name] = std::move(r);
            announce(p);
        }
        std::fprintf(stderr, "comlink: host serves %zu port%s from %s; control at %s\n",
                     ports_.size(), ports_.size() == 1 ? "" : "s", path_.c_str(),
                     config_.control.c_str());
        // The poll wakes at least once a second, so stop is looked at even when no descriptor has
        // anything to say. An interrupted poll is no error and just goes round again.
        while (!stop) {
            pollfd p[3] = {{sig, POLLIN, 0}, {hup_pipe[0], POLLIN, 0}, {control_fd_, POLLIN, 0}};
            int n = poll(p, 3, 1000);
            if (n < 0 && errno != EINTR) break;
            if (p[0].revents) {
                unsigned char b[64];
                while (read(sig, b, sizeof b) > 0) {
                }
            }
            // Emptied before the reload, not after: several SIGHUPs in a row make one reload,
            // while one that comes during the reload leaves a new byte and causes another, so the
            // latest file is read.
            if (p[1].revents) {
                unsigned char b[64];
                while (read(hup_pipe[0], b, sizeof b) > 0) {
                }
                std::string said;
                reload(said);
                std::fprintf(stderr, "comlink: %s", said.c_str());
            }
            // One connection a turn, so signals are looked at between requests; further clients
            // wait in the listen queue.
            if (p[2].revents) answer_one();
        }
        return 0;
    }

private:
    bool open_control(std::string& error) {
        const std::string& path = config_.control;
        sockaddr_un sa;
        if (!control_address(path, sa)) {
            error = "control socket path too long: " + path;
            return false;
        }
        // A socket left by a host that died is taken over; one that answers
        // belongs to a host that runs.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            ::close(probe);
            error = "another host answers on " + path;
            return false;
        }
        if (probe >= 0) ::close(probe);
        struct stat st {};
        // lstat does not follow a symbolic link, so a link counts as no socket and is refused like
        // a plain file. Only a socket is removed, which keeps a mistyped control path from
        // deleting somebody's file.
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                error = path + " is there and is no socket";
                return false;
            }
            ::unlink(path.c_str());
        }
        // "/run/comlink/x.sock" gives "/run/comlink"; a bare file name gives an empty text and no
        // mkdir. Only the last directory is made, and the result is not looked at: it often exists
        // already, and if it is truly missing bind reports that.
        std::string dir =
            path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        if (!dir.empty()) ::mkdir(dir.c_str(), 0755);  // /run/comlink when the service made none
        gid_t gid = static_cast<gid_t>(-1);
        if (!config_.control_group.empty()) {
            // Looked up before the socket is made, so that an unknown group leaves no new socket
            // file behind.
            group* g = getgrnam(config_.control_group.c_str());
            if (!g) {
                error = "control: group: no group " + config_.control_group;
                return false;
            }
            gid = g->gr_gid;
        }
        // Not blocking, so that accept4 returns at once if the client has gone between the poll
        // and the accept.
        control_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Made with no access for others at all, then opened to the group:
        // never a moment when anyone else may connect.
        mode_t old = umask(0177);
        // With the mask 0177 the file is made with 0777 less 0177, which is 0600. The mask belongs
        // to the whole process; no port's thread runs yet, so no other file is made under it.
        int b =
            control_fd_ < 0 ? -1 : bind(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        umask(old);
        if (b != 0 || listen(control_fd_, 16) != 0) {
            error = "control socket " + path + ": " + std::strerror(errno);
            return false;
        }
        // The group is changed while the mode is still 0600, and only then opened to 0660. The
        // other way round, the process's own group could connect for a moment.
        if (gid != static_cast<gid_t>(-1) &&
            (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
             chmod(path.c_str(), 0660) != 0)) {
            error = "control socket " + path + ": group " + config_.control_group + ": " +
                    std::strerror(errno);
            return false;
        }
        return true;
    }

    void answer_one() {
        int c = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        long long until = 0;
        {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            // A fixed end on the monotonic clock: a client that sends a byte now and then gains no
            // time, and setting the system's clock does not move it.
            until = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 + kRequestMs;
        }
        while (req.find('\n') == std::string::npos && req.size() < kMaxRequest) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            long long left = until - (ts.tv_sec * 1000LL + ts.tv_nsec / 1000000);
            pollfd p{c, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[256];
            ssize_t r = read(c, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            req.append(buf, static_cast<std::size_t>(r));
        }
        // Only the first line counts. When the wait ends without a newline, what came is taken as
        // the request, and nothing at all is answered as an empty one.
        std::string answer = serve_request(req.substr(0, req.find('\n')));
        // The answer goes out in bounded passes: a client that reads nothing
        // is given up.
        std::size_t off = 0;
        // Each pass sends something or waits up to 20 ms for room, so a client that does not read
        // holds the main thread for about 50 x 20 ms, one second.
        for (int pass = 0; off < answer.size() && pass < 50; ++pass) {
            ssize_t w =
                send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) break;
            pollfd p{c, POLLOUT, 0};
            poll(&p, 1, 20);
        }
        ::close(c);
    }

    // Every answer starts with a line "ok" or "error", which ask tests and strips. Splitting on
    // white space also drops a carriage return at the end of the line.
    std::string serve_request(const std::string& line) {
        std::vector<std::string> w;
        std::istringstream in(line);
        for (std::string x; in >> x;) w.push_back(x);
        if (w.empty()) return "error\nan empty request\n";
        if (w[0] == "status") {
            // Goes through the file's list rather than ports_, to keep the file's order. Profiles,
            // and ports that failed to start in a reload, are not in ports_ and so are left out.
            std::vector<port_status> all;
            for (const port_config& p : config_.ports) {
                auto it = ports_.find(p.name);
                if (it != ports_.end()) all.push_back(it->second->status());
            }
            return "ok\n" + (w.size() > 1 && w[1] == "json" ? status_json(all) : status_text(all));
        }
        if (w[0] == "reload") {
            std::string said;
            bool ok = reload(said);
            // The outcome is also put on the host's own stderr, as for SIGHUP, so that its log
            // shows reloads whoever asked for them.
            std::fprintf(stderr, "comlink: %s", said.c_str());
            return (ok ? "ok\n" : "error\n") + said;
        }
        if (w[0] == "kick" && (w.size() == 2 || w.size() == 3)) {
            auto it = ports_.find(w[1]);
            if (it == ports_.end()) return "error\nno port " + w[1] + "\n";
            std::string id;
            // Without a CLIENT the id stays empty, and the port's kick is given that.
            if (w.size() == 3) id = w[2];
            std::string why;
            if (!it->second->kick(id, why)) return "error\n" + why + "\n";
            return "ok\n";
        }
        return "error\nunknown request: " + line + "\n";
    }

    // Ports whose section did not change are left as they are; the others
    // end (changed and removed ones, so that their addresses are free) before
    // the new ones start.
    bool reload(std::string& said) {
        // Read into a separate config, so that a refused file leaves config_ and the ports
        // untouched.
        config next;
        std::string error;
        if (!read_config(path_, next, error)) {
            said = "reload refused; the running ports are left as they were:\n" + error + "\n";
            return false;
        }
        // The pointers lead into next.ports, which must not be changed while wanted is in use. A
        // port that lost its listeners is a profile now, is missing here, and so counts as
        // removed.
        std::map<std::string, const port_config*> wanted;
        for (const port_config& p : next.ports)
            if (!p.profile()) wanted[p.name] = &p;
        unsigned kept = 0, changed = 0, added = 0, removed = 0;
        std::vector<std::string> gone;
        // Names are gathered and erased after the loop, because erasing the current entry of a map
        // inside a range for would make its iterator invalid.
        for (auto& [name, port] : ports_) {
            auto it = wanted.find(name);
            if (it == wanted.end()) {
                port->end("the port was removed from the host's file");
                gone.push_back(name);
                ++removed;
            } else if (it->second->fingerprint() != port->config().fingerprint()) {
                port->end("the port's settings changed; it starts again");
                gone.push_back(name);
                ++changed;
            }
        }
        for (const std::string& name : gone) {
            ports_.erase(name);
            withdraw(name);
        }
        bool ok = true;
        std::string failed;
        for (const port_config& p : next.ports) {
            if (p.profile()) continue;
            // Whatever is still in ports_ was found unchanged above, so its clients stay
            // connected.
            if (ports_.count(p.name)) {
                ++kept;
                continue;
            }
            // A port that cannot start does not undo the rest. It stays out of ports_ and is in
            // the config kept below, so the next reload tries it again.
            std::string why;
            std::unique_ptr<running_port> r = start_port(p, why);
            if (!r) {
                failed += why + "\n";
                ok = false;
                continue;
            }
            // Tells a new port from one that just ended because its settings changed and is
            // already counted there. A former profile that gained listeners counts as added.
            bool was = false;
            for (const port_config& q : config_.ports)
                was = was || (q.name == p.name && !q.profile());
            if (!was) ++added;
            ports_[p.name] = std::move(r);
            announce(p);
        }
        std::string control = config_.control, group = config_.control_group;
        config_ = next;
        config_.control = control;  // the socket stays where it was made
        config_.control_group = group;
        // From ports a, b, c to a, b with another baud rate, and d, this says 1 kept, 1 restarted,
        // 1 added, 1 removed. Ports that failed follow, one message each.
        said = "reloaded " + path_ + ": " + std::to_string(kept) + " kept, " +
               std::to_string(changed) + " restarted, " + std::to_string(added) + " added, " +
               std::to_string(removed) + " removed\n" + failed;
        return ok;
    }

    // The announcer is made for the first port with something to announce,
    // so that a host reached on loopback alone never asks for the daemon.
    void announce(const port_config& p) {
        if (!p.announce) return;
        dnssd::port_entry e = announced_of(p);
        if (e.listeners.empty()) return;
        if (!announcer_) announcer_ = std::make_unique<dnssd::announcer>();
        // The number is kept under the port's name, so that withdraw can take back this
        // announcement when the port ends or changes.
        announced_[p.name] = announcer_->publish(dnssd::announcement_of(e));
    }
    void withdraw(const std::string& name) {
        auto it = announced_.find(name);
        if (it == announced_.end()) return;
        // An entry exists only after announce made the announcer, so the pointer is set here. A
        // negative number stands for an announcement that has nothing to take back.
        if (it->second >= 0) announcer_->withdraw(it->second);
        announced_.erase(it);
    }

    // Each port is given the reason before any of them is destroyed.
    void end_all(const std::string& why) {
        for (auto& [name, port] : ports_) port->end(why);
        ports_.clear();
    }

    std::string path_;
    // The file as last accepted, but with the control path and group of the start, which the
    // destructor needs to remove the right socket.
    config config_;
    int control_fd_ = -1;
    // Only ports that were started, by name; profiles are in config_ alone.
    std::map<std::string, std::unique_ptr<running_port>> ports_;
    std::unique_ptr<dnssd::announcer> announcer_;
    std::map<std::string, int> announced_;  // a port's name: its announcement
};

}  // namespace

// Uses the same read_config as the host, so both judge a file alike, but opens no control socket
// and starts no port.
int check(const std::string& path) {
    config c;
    std::string error;
    if (!read_config(path, c, error)) {
        std::fprintf(stderr, "%s\ncomlink: %s: the file is refused\n", error.c_str(), path.c_str());
        return 1;
    }
    // Counts profiles too, unlike the host's line at start: a file with three ports, one of them a
    // profile, gives 3 here and 2 there.
    std::printf("comlink: %s: the file is good: %zu port%s, control at %s\n", path.c_str(),
                c.ports.size(), c.ports.size() == 1 ? "" : "s", c.control.c_str());
    for (const port_config& p : c.ports)
        if (p.profile())
            std::printf(
                "comlink: %s is a profile (no listeners): port:%s opens %s at %s; the "
                "host does not serve it\n",
                p.name.c_str(), p.name.c_str(), p.device.c_str(), p.settings().c_str());
    return 0;
}

int serve(const std::string& path) {
    // Made before the handler is installed, which writes to it. Not blocking at both ends: a full
    // pipe cannot hang the handler, and the loop that empties it stops when nothing is left.
    if (pipe2(hup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("comlink: pipe");
        return 1;
    }
    // SIGHUP reloads the file here rather than ending the command.
    struct sigaction sa {};
    sa.sa_handler = on_hup;
    // Calls such as a blocking read are resumed after the signal instead of failing. poll is not
    // resumed, but the byte in the pipe wakes the loop in any case.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    // Its destructor runs after run has returned, so the ports have ended and the socket file is
    // gone before serve gives its status.
    supervisor s(path);
    return s.run();
}

int ask(const std::string& socket_path, const std::string& request) {
    std::string answer;
    int err = 0;
    // A reload restarts ports, each bounded: the whole answer is given a minute.
    switch (ask_control(socket_path, request, 60000, answer, err)) {
        case asked::too_long:
            std::fprintf(stderr, "comlink: control socket path too long: %s\n",
                         socket_path.c_str());
            return 1;
        case asked::unreachable:
            std::fprintf(stderr, "comlink: no host answers on %s: %s\n", socket_path.c_str(),
                         std::strerror(err));
            return 1;
        case asked::unsent:
            std::fprintf(stderr, "comlink: %s: %s\n", socket_path.c_str(), std::strerror(err));
            return 1;
        case asked::timed_out:  // what came is judged as it is
        case asked::answered: break;
    }
    // "ok\n" followed by text gives the head "ok" and the text as body; an empty answer gives an
    // empty head and so counts as a failure.
    std::size_t nl = answer.find('\n');
    std::string head = answer.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : answer.substr(nl + 1);
    if (head == "ok") {
        // Only the body goes to stdout, so that the output of "status json" can be piped as it is.
        // A successful kick has no body and prints nothing.
        std::fputs(body.c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "comlink: %s", body.empty() ? "no answer from the host\n" : body.c_str());
    return 1;
}

}  // namespace host
}  // namespace tool
