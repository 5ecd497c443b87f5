// What the console channel asks of the platform's keyboard: a queue of input
// events, as the Win32 console keeps one. The caller holds the keyboard lock
// around every call.
#pragma once

#include <cstdint>

namespace comlink::keyboard {

constexpr std::uint16_t kKeyEvent = 1;
constexpr std::uint32_t kEnhancedKey = 0x0100;
constexpr std::uint32_t kProcessedInput = 0x0001;  // the interrupt key raises its signal

struct event {
    std::uint16_t type;  // kKeyEvent, or another kind of event
    bool down;
    std::uint16_t repeat;
    std::uint16_t vk;  // virtual-key code; 0x10-0x12 are Shift, Ctrl and Alt
    std::uint16_t scan;
    std::uint8_t ch;  // the character, 0 if the key has none
    std::uint32_t control;
};

// Opens the console input if it is not open yet; false when there is none.
bool open();

// The first waiting event, left in the queue: 1 when there is one, 0 when the
// queue is empty, -1 when the console cannot be examined.
int peek(event& e);

// Removes and returns the first event, waiting until there is one; false on
// failure.
bool read(event& e);

bool get_mode(std::uint32_t& mode);
void set_mode(std::uint32_t mode);

}  // namespace comlink::keyboard
