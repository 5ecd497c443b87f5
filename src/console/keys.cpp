#include "keys.h"

namespace comlink::keys {
namespace {

constexpr std::uint8_t kEsc = 0x1B;

// Scan codes of the keys that terminals send as sequences.
enum : std::uint8_t {
    kUp = 0x48,
    kDown = 0x50,
    kRight = 0x4D,
    kLeft = 0x4B,
    kHome = 0x47,
    kEnd = 0x4F,
    kIns = 0x52,
    kDel = 0x53,
    kPgUp = 0x49,
    kPgDn = 0x51,
    kF1 = 0x3B,
    kF5 = 0x3F,
    kF6 = 0x40,
    kF11 = 0x57,
    kF12 = 0x58,
    kTab = 0x0F,
    kPad5 = 0x4C,
};

key special(std::uint8_t scan, bool enhanced = true) { return key{0, scan, enhanced}; }

// A letter that ends a CSI or SS3 sequence: cursor keys, Home, End, F1-F4,
// and keypad 5 without NumLock (E from xterm, G from the Linux console),
// which has no character and is not one of the enhanced keys.
bool by_final(std::uint8_t f, key& k) {
    switch (f) {
        case 'A':
        case 'a': k = special(kUp); return true;
        case 'B':
        case 'b': k = special(kDown); return true;
        case 'C':
        case 'c': k = special(kRight); return true;
        case 'D':
        case 'd': k = special(kLeft); return true;
        case 'H': k = special(kHome); return true;
        case 'F': k = special(kEnd); return true;
        case 'E':
        case 'G': k = special(kPad5, false); return true;
        case 'P':
        case 'Q':
        case 'R':
        case 'S': k = special(static_cast<std::uint8_t>(kF1 + (f - 'P')), false); return true;
        default: return false;
    }
}

// CSI n ~ (or rxvt's $ ^ @ for modified keys). 25 to 34 are what rxvt and the
// Linux console send for Shift+F3 to Shift+F10 (their F13 to F20); a PC
// keyboard has no F13, and the key's scan code does not change with Shift.
// Shift+F1 and Shift+F2 arrive there as F11 and F12 and cannot be told apart.
bool by_number(unsigned n, key& k) {
    switch (n) {
        case 1:
        case 7: k = special(kHome); return true;
        case 4:
        case 8: k = special(kEnd); return true;
        case 2: k = special(kIns); return true;
        case 3: k = special(kDel); return true;
        case 5: k = special(kPgUp); return true;
        case 6: k = special(kPgDn); return true;
        case 11:
        case 12:
        case 13:
        case 14: k = special(static_cast<std::uint8_t>(kF1 + (n - 11)), false); return true;
        case 15: k = special(kF5, false); return true;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: k = special(static_cast<std::uint8_t>(kF6 + (n - 17)), false); return true;
        case 23: k = special(kF11, false); return true;
        case 24: k = special(kF12, false); return true;
        case 25:
        case 26: k = special(static_cast<std::uint8_t>(kF1 + 2 + (n - 25)), false); return true;
        case 28:
        case 29: k = special(static_cast<std::uint8_t>(kF5 + (n - 28)), false); return true;
        case 31:
        case 32:
        case 33:
        case 34: k = special(static_cast<std::uint8_t>(kF6 + 1 + (n - 31)), false); return true;
        default: return false;
    }
}

// The keypad in application mode: SS3 followed by a letter.
bool keypad(std::uint8_t f, key& k) {
    static constexpr struct {
        std::uint8_t final, ch, scan;
    } kPad[] = {
        {'j', '*', 0x37}, {'k', '+', 0x4E}, {'l', ',', 0x53}, {'m', '-', 0x4A},
        {'n', '.', 0x53}, {'p', '0', 0x52}, {'q', '1', 0x4F}, {'r', '2', 0x50},
        {'s', '3', 0x51}, {'t', '4', 0x4B}, {'u', '5', 0x4C}, {'v', '6', 0x4D},
        {'w', '7', 0x47}, {'x', '8', 0x48}, {'y', '9', 0x49}, {'X', '=', 0x0D},
    };
    if (f == 'M') {
        k = key{13, 0x1C, true};
        return true;
    }
    if (f == 'o') {
        k = key{'/', 0x35, true};
        return true;
    }
    for (const auto& p : kPad)
        if (p.final == f) {
            k = key{p.ch, p.scan, false};
            return true;
        }
    return false;
}

bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

}  // namespace

key plain(std::uint8_t b) {
    // Scan codes of the main block for the characters a program is likely to
    // test by code; others carry 0, as their character is what is delivered.
    switch (b) {
        case 0: return key{0, 0x03, false};  // Ctrl+@
        case 8:
        case 0x7F: return key{8, 0x0E, false};  // Backspace
        case 9: return key{9, kTab, false};
        case 10:
        case 13: return key{b, 0x1C, false};
        case kEsc: return key{kEsc, 0x01, false};
        case ' ': return key{' ', 0x39, false};
        default: return key{b, 0, false};
    }
}

std::size_t decoder::feed(std::uint8_t b, key* out) {
    if (len_ == 0) {
        if (b != kEsc) {
            out[0] = plain(b);
            return 1;
        }
        seq_[len_++] = b;
        return 0;
    }
    if (len_ == 1) {
        if (b == '[' || b == 'O') {
            seq_[len_++] = b;
            return 0;
        }
        // Esc followed by anything else: the Esc key, then the byte anew.
        len_ = 0;
        out[0] = plain(kEsc);
        return 1 + feed(b, out + 1);
    }
    if (b == kEsc) {  // a new sequence begins: the unfinished one is dropped
        len_ = 1;
        return 0;
    }
    if (len_ >= kMaxSequence) {  // too long to be a key: drop it, go on afresh
        len_ = 0;
        return feed(b, out);
    }
    seq_[len_++] = b;
    if (seq_[1] == 'O') return finish(out);
    // CSI: parameters and intermediates until a final byte. The Linux console
    // sends F1-F5 as CSI [ A..E, rxvt ends modified keys with $ ^ @.
    if (len_ == 3 && b == '[') return 0;
    if (len_ == 4 && seq_[2] == '[') return finish(out);
    if (is_final(b) || b == '$' || b == '^') return finish(out);
    return 0;
}

std::size_t decoder::finish(key* out) {
    std::size_t n = len_;
    len_ = 0;
    std::uint8_t f = seq_[n - 1];
    key k{};
    if (seq_[1] == 'O') {
        // SS3 may carry a modifier digit before the final letter.
        if ((f >= '0' && f <= '9') || f == ';') {
            if (n < kMaxSequence) len_ = n;
            return 0;
        }
        if (!(by_final(f, k) || keypad(f, k))) return 0;
        out[0] = k;
        return 1;
    }
    if (seq_[2] == '[') {  // Linux console F1-F5
        if (f < 'A' || f > 'E') return 0;
        out[0] = special(static_cast<std::uint8_t>(kF1 + (f - 'A')), false);
        return 1;
    }
    // Only the first parameter names the key; the rest are modifiers.
    unsigned first = 0;
    bool digits = false;
    for (std::size_t i = 2; i + 1 < n && seq_[i] >= '0' && seq_[i] <= '9'; ++i) {
        first = first * 10 + (seq_[i] - '0');
        digits = true;
        if (first > 1000) return 0;
    }
    bool known;
    if (f == '~' || f == '$' || f == '^' || f == '@') {
        known = digits && by_number(first, k);
    } else if (f == 'Z') {  // Shift+Tab: the console gives the Tab character
        k = key{9, kTab, false};
        known = true;
    } else {
        known = by_final(f, k);
    }
    if (!known) return 0;
    out[0] = k;
    return 1;
}

std::size_t decoder::expire(key* out) {
    std::size_t n = len_;
    len_ = 0;
    if (n == 1) {
        out[0] = plain(kEsc);
        return 1;
    }
    if (n == 2) {
        out[0] = plain(kEsc);
        out[1] = plain(seq_[1]);
        return 2;
    }
    return 0;
}

}  // namespace comlink::keys
