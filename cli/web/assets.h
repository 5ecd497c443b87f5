// What the web terminal serves, built into the command: its page, its
// script and style, and xterm.js with its licence. Nothing else is served,
// and no path of a request reaches the file system.
#pragma once

#include <cstddef>
#include <string>

namespace tool::web {

struct asset {
    const char* path;  // as requested ("/", "/xterm.js")
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

// The asset served at path, or nullptr.
const asset* find_asset(const std::string& path);

// The version of xterm.js built in.
const char* xterm_version();

}  // namespace tool::web
