// The terminal key decoder: bytes in, keys out.
#include "../../src/console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using comlink::keys::decoder;
using comlink::keys::key;

// Holds the three fields of a decoded key so that whole lists can be compared. The braced lists in
// the table fill ch, scan and enhanced in that order.
struct K {
    int ch, scan;
    bool enhanced;
    bool operator==(const K& o) const {
        return ch == o.ch && scan == o.scan && enhanced == o.enhanced;
    }
};

// GoogleTest finds this operator through K's namespace and uses it to print both lists when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const K& k) {
    return os << "{" << k.ch << "," << k.scan << (k.enhanced ? ",E" : "") << "}";
}

// Feeds the bytes; when `expire` is set the inter-byte time passes at the end.
std::vector<K> decode(const std::string& bytes, bool expire = false) {
    // A new decoder for each call, so a sequence left unfinished by one case cannot reach the
    // next.
    decoder d;
    std::vector<K> out;
    // Two slots, because one byte can release two keys: after ESC nothing is given yet, and the x
    // that follows yields Esc and x together.
    key k[2];
    // Copies the keys out at once, since the next feed() writes into the same two slots.
    auto take = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(K{k[i].ch, k[i].scan, k[i].enhanced});
    };
    // The loop variable is unsigned so that a byte such as 0xE9 arrives as 233 and not as a
    // negative char.
    for (unsigned char b : bytes) take(d.feed(b, k));
    if (expire) take(d.expire(k));
    return out;
}

// The enhanced flag is what tells these from the keypad: up is scan code 0x48 with the flag, and
// the keypad's 8 in the table is 0x48 without it.
const K up{0, 0x48, true}, down{0, 0x50, true}, right{0, 0x4D, true}, left{0, 0x4B, true};
const K home{0, 0x47, true}, end{0, 0x4F, true}, ins{0, 0x52, true}, del{0, 0x53, true};
const K pgup{0, 0x49, true}, pgdn{0, 0x51, true}, esc{27, 0x01, false};
const K tab{9, 0x0F, false}, pad5{0, 0x4C, false};
// Takes 1 to 12. Slot 0 is a filler so that n is the key's own number; the codes run on from 0x3B
// to 0x44 for F10 and then jump to 0x57 and 0x58.
K f(int n) {
    static const int scans[] = {0,    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
    return K{0, scans[n], false};
}

struct Case {
    // Read up to its first NUL, so a row cannot hold a zero byte; that byte has a test of its own
    // with an explicit length.
    const char* bytes;
    // Everything the bytes yield, in order. A row for a swallowed sequence therefore ends in x and
    // lists only the x, which shows that decoding goes on normally behind it.
    std::vector<K> keys;
};

const std::vector<Case>& table() {
    static const std::vector<Case> cases = {
        {"\x1b[A", {up}},
        {"\x1b[B", {down}},
        {"\x1b[C", {right}},
        {"\x1b[D", {left}},
        {"\x1bOA", {up}},
        {"\x1bOB", {down}},
        {"\x1bOC", {right}},
        {"\x1bOD", {left}},
        {"\x1b[H", {home}},
        {"\x1bOH", {home}},
        {"\x1b[1~", {home}},
        {"\x1b[7~", {home}},
        {"\x1b[F", {end}},
        {"\x1bOF", {end}},
        {"\x1b[4~", {end}},
        {"\x1b[8~", {end}},
        {"\x1b[2~", {ins}},
        {"\x1b[3~", {del}},
        {"\x1b[5~", {pgup}},
        {"\x1b[6~", {pgdn}},
        {"\x1bOP", {f(1)}},
        {"\x1bOQ", {f(2)}},
        {"\x1bOR", {f(3)}},
        {"\x1bOS", {f(4)}},
        {"\x1b[11~", {f(1)}},
        {"\x1b[12~", {f(2)}},
        {"\x1b[13~", {f(3)}},
        {"\x1b[14~", {f(4)}},
        {"\x1b[[A", {f(1)}},
        {"\x1b[[B", {f(2)}},
        {"\x1b[[C", {f(3)}},
        {"\x1b[[D", {f(4)}},
        {"\x1b[15~", {f(5)}},
        {"\x1b[[E", {f(5)}},
        {"\x1b[17~", {f(6)}},
        {"\x1b[18~", {f(7)}},
        {"\x1b[19~", {f(8)}},
        {"\x1b[20~", {f(9)}},
        {"\x1b[21~", {f(10)}},
        {"\x1b[23~", {f(11)}},
        {"\x1b[24~", {f(12)}},
        {"\x1b[25~", {f(3)}},  // Shift+F3 to Shift+F10 in rxvt and the Linux console
        {"\x1b[26~", {f(4)}},
        {"\x1b[28~", {f(5)}},
        {"\x1b[29~", {f(6)}},
        {"\x1b[31~", {f(7)}},
        {"\x1b[32~", {f(8)}},
        {"\x1b[33~", {f(9)}},
        {"\x1b[34~", {f(10)}},
        {"\x1b[25^", {f(3)}},
        {"\x1b[Z", {tab}},  // Shift+Tab gives Tab, as on the console
        {"\x1b[1;5Z", {tab}},
        {"\x1b[E", {pad5}},  // keypad 5 without NumLock: no character
        {"\x1bOE", {pad5}},
        {"\x1b[G", {pad5}},
        {"\x1b[1;2E", {pad5}},
        {"\x1bOM", {{13, 0x1C, true}}},
        {"\x1bOo", {{'/', 0x35, true}}},
        // The rest of the keypad in application mode: its character and scan code.
        {"\x1bOp", {{'0', 0x52, false}}},
        {"\x1bOq", {{'1', 0x4F, false}}},
        {"\x1bOr", {{'2', 0x50, false}}},
        {"\x1bOs", {{'3', 0x51, false}}},
        {"\x1bOt", {{'4', 0x4B, false}}},
        {"\x1bOu", {{'5', 0x4C, false}}},
        {"\x1bOv", {{'6', 0x4D, false}}},
        {"\x1bOw", {{'7', 0x47, false}}},
        {"\x1bOx", {{'8', 0x48, false}}},
        {"\x1bOy", {{'9', 0x49, false}}},
        {"\x1bOj", {{'*', 0x37, false}}},
        {"\x1bOk", {{'+', 0x4E, false}}},
        {"\x1bOm", {{'-', 0x4A, false}}},
        {"\x1bOn", {{'.', 0x53, false}}},
        // Modifiers do not change the key.
        {"\x1b[1;5A", {up}},
        {"\x1b[15;2~", {f(5)}},
        {"\x1b[1;2P", {f(1)}},
        {"\x1bO5A", {up}},
        {"\x1b[2^", {ins}},
        {"\x1b[3$", {del}},
        {"\x1b[5@", {pgup}},
        {"\x1b[a", {up}},
        // Plain bytes.
        {"a", {{'a', 0, false}}},
        {"\r", {{13, 0x1C, false}}},
        {"\n", {{10, 0x1C, false}}},
        {"\x7f", {{8, 0x0E, false}}},
        {"\x03", {{3, 0, false}}},
        {"\xe9", {{0xe9, 0, false}}},
        // Unknown complete sequences are swallowed.
        {"\x1b[99~x", {{'x', 0, false}}},
        {"\x1b[Ix", {{'x', 0, false}}},
        {"\x1b[27~x", {{'x', 0, false}}},
        {"\x1b[30~x", {{'x', 0, false}}},
        {"\x1bOZx", {{'x', 0, false}}},
        // Esc before a byte that starts no sequence is the Esc key.
        {"\x1bx", {esc, {'x', 0, false}}},
        {"\x1b\x1b[A", {esc, up}},
    };
    return cases;
}

TEST(KeyDecoder, EverySequenceOfTheTableGivesItsKey) {
    // The message starts at the second byte to keep a raw ESC off the terminal; for a row of one
    // byte it is empty.
    for (const Case& c : table()) EXPECT_EQ(decode(c.bytes), c.keys) << "bytes: " << c.bytes + 1;
}

TEST(KeyDecoder, ANulByteIsCtrlAt) {
    // The length is needed: built from the bare literal, the string would be empty and nothing
    // would be fed.
    EXPECT_EQ(decode(std::string("\0", 1)), (std::vector<K>{{0, 0x03, false}}));
}

TEST(KeyDecoder, ASequenceSplitAtAnyPointGivesTheSameKey) {
    // The decoder keeps its state between feeds, so feeding one byte at a time
    // with other work between is the same as splitting the reads anywhere;
    // here each sequence also follows and precedes plain keys.
    for (const Case& c : table()) {
        // For the up key this makes five bytes, a ESC [ A b, so the cut falls after 1, 2, 3 and 4
        // bytes, and the keys expected each time are a, up and b.
        std::string s = std::string("a") + c.bytes + "b";
        std::vector<K> expect{{'a', 0, false}};
        expect.insert(expect.end(), c.keys.begin(), c.keys.end());
        expect.push_back({'b', 0, false});
        for (std::size_t cut = 1; cut < s.size(); ++cut) {
            // All of the decoder's state must live in the object itself, because the copy taken at
            // the cut has to finish a sequence that this one began.
            decoder d;
            std::vector<K> out;
            key k[2];
            for (std::size_t i = 0; i < cut; ++i)
                for (std::size_t n = d.feed(static_cast<unsigned char>(s[i]), k), j = 0; j < n; ++j)
                    out.push_back(K{k[j].ch, k[j].scan, k[j].enhanced});
            decoder copy = d;  // a read boundary: state carries over
            for (std::size_t i = cut; i < s.size(); ++i)
                for (std::size_t n = copy.feed(static_cast<unsigned char>(s[i]), k), j = 0; j < n;
                     ++j)
                    out.push_back(K{k[j].ch, k[j].scan, k[j].enhanced});
            EXPECT_EQ(out, expect) << c.bytes + 1 << " cut " << cut;
        }
    }
}

TEST(KeyDecoder, ALoneEscIsTakenWhenTheInterByteTimePasses) {
    decoder d;
    key k[2];
    // ESC alone gives no key yet, as it may open a sequence. pending() reports that a byte is held
    // back, and expire() settles it as the Esc key and ends the pending state.
    EXPECT_EQ(d.feed(0x1b, k), 0u);
    EXPECT_TRUE(d.pending());
    ASSERT_EQ(d.expire(k), 1u);
    EXPECT_EQ(k[0].ch, 27);
    EXPECT_FALSE(d.pending());
    // ESC with only [ or O behind it comes back as the two keys it may have been. Once parameters
    // follow, as in the last of these three, expiry yields no key.
    EXPECT_EQ(decode("\x1b[", true), (std::vector<K>{esc, {'[', 0, false}}));
    EXPECT_EQ(decode("\x1bO", true), (std::vector<K>{esc, {'O', 0, false}}));
    EXPECT_EQ(decode("\x1b[1;", true), std::vector<K>{});  // an unfinished sequence is dropped
}

TEST(KeyDecoder, AnOverlongSequenceIsDroppedAtTheCap) {
    // Twice the cap in digits makes the decoder give up inside the run. What the remaining digits
    // yield is left open here; only the closing z must come out as a plain key.
    std::string s = "\x1b[" + std::string(decoder::kMaxSequence * 2, '1') + "~z";
    std::vector<K> out = decode(s);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (K{'z', 0, false}));
    decoder d;
    key k[2];
    // The same bytes are fed once more by hand, because decode() keeps its decoder to itself and
    // pending() has to be asked after the last byte.
    for (char c : s) d.feed(static_cast<unsigned char>(c), k);
    EXPECT_FALSE(d.pending());
}

}  // namespace
