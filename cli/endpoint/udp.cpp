// udp:HOST:PORT, a datagram peer, and udp-listen:[ADDRESS:]PORT, which takes
// the first sender as its peer. Both keep a connect()ed UDP socket in a
// TTcpip: each read is one datagram, each send at most one. UDP has no end
// to pass on, and a peer that goes away is heard of only when the system
// says its port refused a datagram.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "os/listener.h"
#include "os/resolve.h"
#include "os/signals.h"

namespace tool {
namespace {

class udp_side : public side {
public:
    // Hands the connected socket fd to a new TTcpip, which is read and
    // written past: a datagram is read whole and sent whole, never through
    // the channel's buffers.
    void adopt(int fd) {
        link = std::make_unique<TTcpip>();
        static_cast<TTcpip&>(*link).Initialize(0, static_cast<unsigned short>(fd));
        in_fd = out_fd = fd;
    }

    // One datagram, when it fits; a larger one waits for the room.
    std::size_t read(unsigned char* p, std::size_t n) override {
        ssize_t size = ::recv(in_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error_ = errno;
            return 0;
        }
        if (static_cast<std::size_t>(size) > n) return 0;
        ssize_t got = ::recv(in_fd, p, static_cast<std::size_t>(size), MSG_DONTWAIT);
        return got > 0 ? static_cast<std::size_t>(got) : 0;  // an empty datagram carries nothing
    }

    input check_input(short) override {
        int err = error_ ? error_ : pending_error(in_fd);
        if (err == 0) return input::open;
        fail(cause(err));
        output_lost_ = true;
        return input::lost;
    }

    std::size_t room(bool) override { return output_lost_ ? 0 : kDatagram; }

    std::size_t send(const unsigned char* p, std::size_t n) override {
        if (output_lost_) return 0;
        std::size_t m = n < kDatagram ? n : kDatagram;
        for (;;) {
            ssize_t r = ::send(out_fd, p, m, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            fail(cause(errno));
            output_lost_ = true;
            return 0;
        }
    }

    bool output_lost() override { return output_lost_; }

private:
    // The most one datagram carries: peers that read 8 KiB at a time, as
    // many do, get each one whole, and it stays one IP packet on loopback.
    static constexpr std::size_t kDatagram = 8192;
    int error_ = 0;
    bool output_lost_ = false;
};

class udp_client : public udp_side {
public:
    explicit udp_client(addrinfo* list) : list_(list) {}
    ~udp_client() override { freeaddrinfo(list_); }

    // The first address a socket connects to: a UDP connect only sets the
    // peer, so this waits for nothing.
    bool connect(std::string& error, const std::atomic<int>&) override {
        int err = EHOSTUNREACH;
        for (addrinfo* a = list_; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                err = errno;
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                adopt(fd);
                return true;
            }
            err = errno;
            ::close(fd);
        }
        error = "cannot connect to " + quoted(name) + ": " + cause(err);
        return false;
    }

private:
    addrinfo* list_;
};

class udp_listener : public udp_side {
public:
    udp_listener(int fd, std::string where) : fd_(fd), where_(std::move(where)) {}
    ~udp_listener() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Waits for the first datagram and connects the socket to its sender;
    // the datagram stays queued, the session's first input.
    bool connect(std::string& error, const std::atomic<int>& stop) override {
        std::fprintf(stderr, "comlink: listening on %s (UDP)\n", where_.c_str());
        for (;;) {
            if (!wait_readable(fd_, stop)) {
                error = "stopped while waiting for a datagram on " + quoted(name);
                return false;
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            unsigned char b;
            if (recvfrom(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
                         &len) < 0)
                continue;
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), len) != 0) {
                error = "cannot take the sender on " + quoted(name) + ": " + cause(errno);
                return false;
            }
            std::fprintf(stderr, "comlink: datagram from %s\n",
                         address_text(reinterpret_cast<sockaddr*>(&peer), len).c_str());
            adopt(fd_);
            fd_ = -1;
            return true;
        }
    }

private:
    int fd_;  // until adopted
    std::string where_;
};

std::unique_ptr<side> open_udp(const endpoint& e, const udp_options& o, std::string& error) {
    addrinfo* list = peer_addresses(e, o.peer, SOCK_DGRAM, error);
    if (!list) return nullptr;
    auto out = std::make_unique<udp_client>(list);
    out->name = e.text;
    return out;
}

std::unique_ptr<side> open_udp_listen(const endpoint& e, const udp_listen_options& o,
                                      std::string& error) {
    std::string why;
    int fd = bind_datagram(o.at.host, o.at.port, stop, why);
    if (fd < 0) {
        error = "cannot listen on " + quoted(e.text) + ": " + why;
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    auto out =
        std::make_unique<udp_listener>(fd, address_text(reinterpret_cast<sockaddr*>(&bound), len));
    out->name = e.text;
    return out;
}

bool parse_udp(const std::string& arg, const args&, udp_options& o, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], false, 1, o.peer)) {
        error = "udp: wants HOST:PORT with a port 1-65535, got " + quoted(parts[0]);
        return false;
    }
    return no_options(parts, "udp", error);
}

bool parse_udp_listen(const std::string& arg, const args&, udp_listen_options& o,
                      std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (!host_port(parts[0], true, 0, o.at)) {
        error = "udp-listen: wants [ADDRESS:]PORT with a port 0-65535, got " + quoted(parts[0]);
        return false;
    }
    return no_options(parts, "udp-listen", error);
}

}  // namespace

const endpoint_kind& udp_kind() {
    static const endpoint_kind row =
        kind_row<udp_options>{"udp",
                              false,
                              "udp:HOST:PORT",
                              {},
                              {"a UDP peer (IPv6 addresses in brackets): each read is one",
                               "datagram, each send at most one; there is no end to pass on"},
                              {"udp:192.168.1.5:5000   udp:[::1]:5000"},
                              parse_udp,
                              open_udp};
    return row;
}

const endpoint_kind& udp_listen_kind() {
    static const endpoint_kind row = kind_row<udp_listen_options>{
        "udp-listen",
        false,
        "udp-listen:[ADDRESS:]PORT",
        {},
        {"bind a UDP port (all IPv4 interfaces unless ADDRESS says;",
         "0 picks a free one) and take the first sender as the peer,", "then as udp:"},
        {"udp-listen:5000   udp-listen:127.0.0.1:5000"},
        parse_udp_listen,
        open_udp_listen};
    return row;
}

}  // namespace tool
