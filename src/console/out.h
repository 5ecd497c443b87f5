// What the console channel's output stream asks of the platform: the
// process's standard output.
#pragma once

#include <cstddef>

namespace comlink::out {

// True when standard output is a character device (a console or terminal).
bool is_char_device();

// Writes what standard output takes; a count, or -1 when the write failed.
long write(const void* buf, std::size_t n);

}  // namespace comlink::out
