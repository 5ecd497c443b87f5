/*
 * Simulates the socket layer from one shared sockets object: flags decide whether setup calls
 * succeed, queues supply clients, received data and send results, and the vectors log what was
 * called. Scripts are used up in order, whichever socket is passed, so a test with several sockets
 * has to queue entries in the order of the calls.
 */
#include "sock_fake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {
sockets& sockets::get() {
    static sockets s;
    return s;
}
}  // namespace fake

namespace comlink::sock {
namespace {
fake::sockets& f() { return fake::sockets::get(); }
}  // namespace

bool startup() { return f().startup_ok; }

bool resolve(const char* name, std::uint32_t& ip) {
    // host_name hands out this same name, so the two must stay in step. It is answered before the
    // lookup log and leaves no entry there.
    if (std::string(name) == "thishost") {  // the local host's own name
        ip = f().local_ip;
        return true;
    }
    f().lookups.push_back(name);
    auto it = f().names.find(name);
    if (it == f().names.end()) return false;
    ip = it->second;
    return true;
}

bool host_name(char* buf, int size) {
    if (!f().has_local) return false;
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", "thishost");
    return true;
}

// Numbers start at 100 and rise by one with each socket opened; a failed open uses none up.
socket_t open_stream() { return f().socket_ok ? f().next_socket++ : kInvalid; }
bool bind_any(socket_t, std::uint16_t port) {
    f().binds.push_back(port);
    return f().bind_ok;
}
bool listen_one(socket_t s) {
    f().listening.push_back(s);
    return f().listen_ok;
}
bool connect_to(socket_t, std::uint32_t ip, std::uint16_t port) {
    f().connects.emplace_back(ip, port);
    return f().connect_ok;
}
socket_t accept_client(socket_t, std::uint32_t& peer_ip) {
    ++f().accepts;
    // Zero means that no client is waiting, so a queued client needs a nonzero socket number.
    if (f().clients.empty()) return 0;
    auto c = f().clients.front();
    f().clients.pop_front();
    peer_ip = c.second;
    return c.first;
}
void set_nonblocking(socket_t s) { f().nonblocking.push_back(s); }
void close(socket_t s) { f().closed.push_back(s); }

long recv(socket_t, void* buf, std::size_t n) {
    ++f().recv_calls;
    if (f().recvs.empty()) return kWouldBlock;
    fake::sockets::rx r = f().recvs.front();
    f().recvs.pop_front();
    // Codes of zero or less pass straight through without touching the buffer. An entry made by
    // bytes with no data has code 0 and so reads as a closed peer.
    if (r.code <= 0) return r.code;
    // Five queued bytes read with room for 3 return 3, and the other 2 are gone.
    std::size_t k = std::min(n, r.data.size());
    std::memcpy(buf, r.data.data(), k);
    return static_cast<long>(k);
}

long send(socket_t, const void* buf, std::size_t n) {
    f().send_sizes.push_back(n);
    long r = static_cast<long>(n);
    if (!f().sends.empty()) {
        r = f().sends.front();
        f().sends.pop_front();
        // A scripted 50 against 10 offered bytes becomes 10, which keeps the copy below inside the
        // caller's buffer.
        if (r > static_cast<long>(n)) r = static_cast<long>(n);
    }
    if (r > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        f().sent.insert(f().sent.end(), p, p + r);
    }
    if (f().on_send) f().on_send();
    return r;
}

bool wait_readable(socket_t, unsigned) {
    ++f().waits;
    // The hook runs inside the wait, so data it queues is there for the next recv.
    if (f().on_wait) f().on_wait();
    return true;
}
void wait_writable(socket_t, unsigned) {
    ++f().waits;
    if (f().on_wait) f().on_wait();
}

}  // namespace comlink::sock
