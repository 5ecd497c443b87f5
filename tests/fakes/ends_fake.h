// Scripted pipe ends: tests queue what peeks, reads and writes give and read
// back what the channel did.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "../../src/pipe/ends.h"

namespace fake {

struct pipe_ends {
    using handle = comlink::ends::handle;
    int creates_ok = 2;  // how many creations succeed
    std::intptr_t next = 10;
    std::vector<comlink::ends::mine> created;
    std::deque<long> peeks;                        // none left: 0 waiting
    std::deque<std::vector<unsigned char>> reads;  // none left: a failed read
    std::deque<long> writes;                       // a count (capped), or kBroken; none left: all
    std::vector<unsigned char> written;
    std::vector<std::size_t> write_sizes;
    std::vector<std::intptr_t> closed;
    int waits = 0;
    std::function<void()> on_write;

    static pipe_ends& get();
    void reset() { *this = pipe_ends{}; }
};

inline void* h(std::intptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace fake
