// A scripted serial port: tests queue what reads deliver and how much each
// write takes, and read back what the channel did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "../../src/serial/port.h"

namespace fake {

struct serial_port {
    bool open_ok = true;
    bool carrier = true;
    std::deque<std::vector<unsigned char>> reads;  // one entry per read call; empty: nothing
    std::deque<long> write_limits;  // bytes each write takes, or kBroken; none left: all
    std::vector<unsigned char> written;
    std::vector<std::size_t> write_sizes;    // bytes offered by each write call
    std::vector<comlink::port::line> lines;  // each set_line's settings
    std::vector<bool> raised;                // and whether it raised DTR and RTS
    // What the port runs with: each set_line writes what it names, then
    // rate_taken (when nonzero) stands for a driver that rounds any rate to it.
    comlink::port::line running{19200,
                                8,
                                comlink::port::parity::none,
                                comlink::port::stop::one,
                                comlink::port::flow::none,
                                comlink::port::flow::none};
    std::uint32_t rate_taken = 0;
    bool line_readable = true;  // false: the port's settings cannot be read
    std::vector<const char*> opened;
    int closes = 0, read_calls = 0, carrier_calls = 0, waits = 0;
    int purged_in = 0, purged_out = 0, immediate = 0;
    std::vector<bool> dtr, rts;
    std::function<void()> on_write;  // runs after each write call
    std::function<void()> on_wait;   // runs in each wait

    static serial_port& get();
    void reset() { *this = serial_port{}; }
};

}  // namespace fake
