// Scripted sockets: tests queue what recv and send give and read back what
// the channel did.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../src/tcpip/sock.h"

namespace fake {

struct sockets {
    using socket_t = comlink::sock::socket_t;
    struct rx {
        long code;  // > 0: deliver data; 0: peer closed; kWouldBlock; kBroken
        std::vector<unsigned char> data;
    };
    static rx bytes(std::vector<unsigned char> d) { return rx{static_cast<long>(d.size()), d}; }
    static rx code(long c) { return rx{c, {}}; }

    bool startup_ok = true, socket_ok = true, bind_ok = true, listen_ok = true, connect_ok = true;
    bool has_local = true;
    std::uint32_t local_ip = 0;
    std::map<std::string, std::uint32_t> names;
    std::vector<std::string> lookups;
    socket_t next_socket = 100;
    std::deque<std::pair<socket_t, std::uint32_t>> clients;  // waiting to be accepted
    std::deque<rx> recvs;                                    // none left: would block
    std::deque<long>
        sends;  // a count (capped at what is offered), kWouldBlock or kBroken; none left: all
    std::vector<unsigned char> sent;
    std::vector<std::size_t> send_sizes;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> connects;
    std::vector<std::uint16_t> binds;
    std::vector<socket_t> nonblocking, closed, listening;
    int accepts = 0, recv_calls = 0, waits = 0;
    std::function<void()> on_send, on_wait;

    static sockets& get();
    void reset() { *this = sockets{}; }
};

// An address from its four octets, in network byte order.
inline std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned char o[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                          static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::uint32_t v;
    __builtin_memcpy(&v, o, 4);
    return v;
}

}  // namespace fake
