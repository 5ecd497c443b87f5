// Text from outside (a user's argument, a peer's name, a path) as messages
// show it. At the bottom of the layers so that every layer's messages quote
// alike.
#pragma once

#include <string>

namespace tool {

// The text quoted for a message, cut to a length a line can show, with
// control characters shown as '?'.
inline std::string quoted(const std::string& text) {
    constexpr std::size_t kMax = 60;
    std::string s = text.size() > kMax ? text.substr(0, kMax - 3) + "..." : text;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return "'" + s + "'";
}

}  // namespace tool
