// unix:PATH, a stream connection to a Unix socket, and unix-listen:PATH, a
// listening one served as listen: serves its clients. Both go to a TTcpip as
// a connected stream socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"

namespace tool {
namespace {

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());  // the parser bounds its length
    return a;
}

// Connects to path: 0, or the error. A listener whose queue is full makes
// the caller wait (bounded by stop), as a blocking connect would.
int connect_to(int fd, const std::string& path, const std::atomic<int>& stop) {
    sockaddr_un a = address_of(path);
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return errno;
        if (stop) return EINTR;
        poll(nullptr, 0, 20);
    }
}

class unix_client : public tcp_side {
public:
    explicit unix_client(std::string path) : path_(std::move(path)) {}

    bool connect(std::string& error, const std::atomic<int>& stop) override {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int err = fd < 0 ? errno : connect_to(fd, path_, stop);
        if (err == 0) {
            adopt(fd);
            return true;
        }
        if (fd >= 0) ::close(fd);
        error = "cannot connect to " + quoted(name) + ": " +
                (err == EINTR ? std::string("stopped") : cause(err));
        if (err == ECONNREFUSED) {
            struct stat st {};
            if (stat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
                error += " (" + quoted(path_) + " is not a socket)";
            else
                error += " (nobody listens on " + quoted(path_) + ")";
        }
        return false;
    }

private:
    std::string path_;
};

std::unique_ptr<side> open_unix(const endpoint& e, const unix_options& o, std::string&) {
    auto out = std::make_unique<unix_client>(o.path);
    out->name = e.text;
    return out;
}

bool check_unix_listen(const endpoint& e, const unix_listen_options& o, std::string& error) {
    const std::string& path = o.path;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error = quoted(e.text) + ": " + quoted(path) +
                " exists and is not a socket (a socket is made only where nothing is, or in "
                "place of one that nobody listens on)";
        return false;
    }
    return room_for_file(e, path, "socket", error);
}

std::unique_ptr<side> open_unix_listen(const endpoint& e, const unix_listen_options& o,
                                       std::string& error) {
    const std::string& path = o.path;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "cannot listen on " + quoted(e.text) + ": " + quoted(path) +
                    " exists and is not a socket";
            return nullptr;
        }
        // A socket that nobody listens on is what a listener that was
        // killed leaves behind; one that answers belongs to a live server.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a = address_of(path);
        int err = probe < 0 || ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                      ? 0
                      : errno;
        if (probe >= 0) ::close(probe);
        if (err != ECONNREFUSED) {
            error = "cannot listen on " + quoted(e.text) + ": " + quoted(path) +
                    " is in use (a server listens on it)";
            return nullptr;
        }
        unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a = address_of(path);
    // The mode is set before listen(): until then a caller is refused, so
    // nobody connects through wider permission bits than asked.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = "cannot listen on " + quoted(e.text) + ": " + cause(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(o.mode)) != 0 || lstat(path.c_str(), &st) != 0 ||
        ::listen(fd, o.keep ? SOMAXCONN : 1) != 0) {
        error = "cannot listen on " + quoted(e.text) + ": " + cause(errno);
        ::close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    // Served as listen: serves, with its ,keep and ,share.
    listen_options served;
    static_cast<sharing&>(served) = o;
    std::unique_ptr<side> out = open_listening(e.text, served, fd, path, nullptr, nullptr);
    out->made_file = path;
    out->made_inode = st.st_ino;
    return out;
}

bool parse_unix(const std::string& arg, const args&, unix_options& u, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!socket_path("unix", parts[0], u.path, error)) return false;
    return no_options(parts, "unix", error);
}

bool parse_unix_listen(const std::string& arg, const args&, unix_listen_options& l,
                       std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!socket_path("unix-listen", parts[0], l.path, error)) return false;
    bool mode = false;
    sharing_parser share("unix-listen");
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (share.option(o, l, error) || mode_option(o, "unix-listen", mode, l.mode, error)) {
            if (!error.empty()) return false;
            continue;
        }
        error = "unix-listen: unknown option " + quoted(o) + known_options(kind::unix_listen);
        return false;
    }
    sharing_parser::complete(l);
    return true;
}

}  // namespace

const endpoint_kind& unix_stream_kind() {
    static const endpoint_kind row = kind_row<unix_options>{
        "unix",
        false,
        "unix:PATH",
        {},
        {"connect to a Unix stream socket; the end of input is passed", "on (half-close)"},
        {"unix:/run/app.sock"},
        parse_unix,
        open_unix};
    return row;
}

const endpoint_kind& unix_listen_kind() {
    static const endpoint_kind row = kind_row<unix_listen_options>{
        "unix-listen",
        false,
        "unix-listen:PATH[,keep][,share[=one|all]][,mode=OCTAL]",
        {"keep", "share[=one|all]", "mode=OCTAL"},
        {"wait for one client on a Unix stream socket made at PATH",
         "(removed at the end; a socket that nobody listens on is",
         "replaced, anything else refused); ,keep and ,share as",
         "listen: has them; mode: the file's permission bits (600,",
         "the owner's alone, by default)"},
        {"unix-listen:/tmp/comlink.sock   unix-listen:/tmp/s,keep,mode=660"},
        parse_unix_listen,
        open_unix_listen,
        check_unix_listen};
    return row;
}

}  // namespace tool
