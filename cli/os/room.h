// How many bytes a send takes now without waiting, for the sockets and pipes
// that the command writes through a channel: the channels' sends wait for
// room, so the command offers no more than there is.
#pragma once

#include <cstddef>

namespace tool {

// A connected stream socket. sndbuf and reads carry what the last calls
// learnt (the send buffer grows as the connection runs, so it is read again
// now and then); writable: a poll just said so, which guarantees a page.
struct socket_room {
    int sndbuf = 0;
    unsigned reads = 0;
    std::size_t now(int fd, bool writable);
};

// A pipe of the given capacity (F_GETPIPE_SZ; 0 when unknown).
std::size_t pipe_room(int fd, int capacity, bool writable);

}  // namespace tool
