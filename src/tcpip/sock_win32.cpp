// Windows Sockets 1.1.
#include <winsock.h>

#include "sock.h"

namespace comlink::sock {
namespace {

sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    return a;
}

long outcome(int r) {
    if (r >= 0) return r;
    int e = WSAGetLastError();
    return (e == WSAEWOULDBLOCK || e == WSAEINTR) ? kWouldBlock : kBroken;
}

bool wait(socket_t s, bool write, unsigned ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(s), &set);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    int r = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
    return r != 0;  // ready, or an error that the next call reports
}

}  // namespace

bool startup() {
    WSADATA d;
    return WSAStartup(0x0101, &d) == 0;
}

bool resolve(const char* name, std::uint32_t& ip) {
    hostent* h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4 ||
        h->h_addr_list[0] == nullptr)
        return false;
    __builtin_memcpy(&ip, h->h_addr_list[0], 4);
    return true;
}

bool host_name(char* buf, int size) { return gethostname(buf, size) == 0; }

socket_t open_stream() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return kInvalid;
    // Sockets keep the platform's default inheritance: a server hands an
    // accepted socket to a child that adopts it with Initialize(0, socket).
    return static_cast<socket_t>(s);
}

// No SO_REUSEADDR here: on Windows it would let another socket take over a
// port that is in use, and a listening port is free again at once anyway.
bool bind_any(socket_t s, std::uint16_t port) {
    sockaddr_in a = address(htonl(INADDR_ANY), port);
    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen_one(socket_t s) { return listen(s, 1) == 0; }

bool connect_to(socket_t s, std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a = address(ip, port);
    return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

socket_t accept_client(socket_t listener, std::uint32_t& peer_ip) {
    sockaddr_in a{};
    int len = sizeof a;
    SOCKET c = accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
    if (c == INVALID_SOCKET || static_cast<int>(c) <= 0) return 0;
    if (c > 0xFFFF) {  // its number could not be handed out
        closesocket(c);
        return 0;
    }
    peer_ip = a.sin_addr.s_addr;
    return static_cast<socket_t>(c);
}

void set_nonblocking(socket_t s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

void close(socket_t s) { closesocket(s); }

long recv(socket_t s, void* buf, std::size_t n) {
    return outcome(::recv(s, static_cast<char*>(buf), static_cast<int>(n), 0));
}

long send(socket_t s, const void* buf, std::size_t n) {
    return outcome(::send(s, static_cast<const char*>(buf), static_cast<int>(n), 0));
}

bool wait_readable(socket_t s, unsigned ms) { return wait(s, false, ms); }
void wait_writable(socket_t s, unsigned ms) { wait(s, true, ms); }

}  // namespace comlink::sock
