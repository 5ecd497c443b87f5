// Test data and a reading loop shared by the tests that run against the real
// platform, natively and on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "comlink.h"

namespace data {

using bytes = std::vector<unsigned char>;

// A stream in which a lost, repeated or reordered byte shows: a linear
// congruential sequence, a different one for each seed.
inline bytes pattern(std::size_t n, unsigned seed = 1) {
    bytes v(n);
    std::uint32_t x = seed * 2654435761u;
    for (auto& b : v) b = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}

// Reads from the channel until n bytes arrived or its carrier dropped.
inline bytes drain(TCom& c, std::size_t n) {
    bytes out;
    unsigned char buf[4096];
    while (out.size() < n && c.Carrier()) {
        unsigned short k = c.ReadBytes(buf, sizeof buf);
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

}  // namespace data
