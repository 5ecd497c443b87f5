// Terminal input bytes -> key events. Pure code: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace comlink::keys {

struct key {
    std::uint8_t ch;    // the character, 0 for a key without one
    std::uint8_t scan;  // the PC scan code of the key
    bool enhanced;      // a key of the separate cursor block, keypad Enter or divide
};

class decoder {
public:
    // The longest escape sequence kept; a longer one is discarded.
    static constexpr std::size_t kMaxSequence = 32;

    // Takes one byte; stores the keys it completes (at most 2) in out and
    // returns how many.
    std::size_t feed(std::uint8_t byte, key* out);

    // True while an escape sequence has started but not ended.
    bool pending() const { return len_ != 0; }

    // No more bytes came within the inter-byte time: what has started is
    // taken as typed (a lone Esc, or Esc and the next character); a longer
    // unfinished sequence is discarded. Returns the keys stored (at most 2).
    std::size_t expire(key* out);

private:
    std::size_t finish(key* out);
    std::uint8_t seq_[kMaxSequence];
    std::size_t len_ = 0;
};

// The key for one byte that is not part of an escape sequence.
key plain(std::uint8_t byte);

}  // namespace comlink::keys
