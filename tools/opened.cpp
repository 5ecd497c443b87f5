/*
 * Gives an opened side its default way to read, send and notice its end, all through its TCom
 * link, and picks the opener that matches an endpoint's kind. Both transfer loops split their work
 * to fit the link's 16-bit counts.
 */
#include "opened.h"

#include <cstdint>

#include "endpoints/kinds.h"

namespace tool {

void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

std::size_t opened::read(unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    // A channel delivers at most an unsigned short at a time.
    while (got < n && link->BytesReady()) {
        // With n = 70000 the requests are at most 65535 and then, if that was filled, 4465.
        std::size_t want = n - got > 0xFFFF ? 0xFFFF : n - got;
        std::size_t k = link->ReadBytes(p + got, static_cast<unsigned short>(want));
        // Without this, a link that reports bytes ready but delivers none would keep the loop
        // spinning.
        if (k == 0) break;
        got += k;
    }
    return got;
}

void opened::send(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        unsigned short k = static_cast<unsigned short>(n > 0xFFFF ? 0xFFFF : n);
        link->SendBytes(const_cast<unsigned char*>(p), k);
        p += k;
        n -= k;
    }
}

bool opened::ended() { return link->Carrier() == 0 || link->Abort != 0; }

std::unique_ptr<opened> open(const endpoint& e, std::string& error, const std::atomic<int>& stop) {
    switch (e.k) {
        case kind::console: return open_console(e, error);
        case kind::tcp: return open_tcp(e, error);
        case kind::listen: return open_listen(e, error, stop);
        case kind::socket: return open_socket(e, error);
        case kind::serial: return open_serial(e, error);
        case kind::exec: return open_exec(e, error);
        case kind::pipe: return open_pipe(e, error);
    }
    // Reached when e.k matches no case above.
    error = "unknown endpoint";
    return nullptr;
}

}  // namespace tool
