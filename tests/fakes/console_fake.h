// A scripted console: tests queue input events and read back what the output
// stream wrote.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "../../src/console/keyboard.h"

namespace fake {

struct console {
    bool has_console = true;
    std::deque<comlink::keyboard::event> events;
    std::uint32_t mode = 7;
    std::vector<std::uint32_t> modes_set;
    int reads = 0, failed_reads = 0;  // failed_reads: how many reads fail (then as usual)

    bool out_is_char = false;
    std::vector<unsigned char> out;       // what reached standard output
    std::vector<std::size_t> out_writes;  // bytes offered by each write
    std::deque<long> out_results;         // a count (capped) or -1; none left: all

    static console& get();
    void reset() { *this = console{}; }
};

inline comlink::keyboard::event key(std::uint8_t ch, std::uint16_t scan, std::uint16_t repeat = 1,
                                    bool enhanced = false, std::uint16_t vk = 0x41,
                                    bool down = true) {
    return comlink::keyboard::event{comlink::keyboard::kKeyEvent,
                                    down,
                                    repeat,
                                    vk,
                                    scan,
                                    ch,
                                    enhanced ? comlink::keyboard::kEnhancedKey : 0u};
}

}  // namespace fake
