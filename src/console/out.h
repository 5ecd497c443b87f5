// What the console channel's output stream asks of the platform: the
// process's standard output.
#pragma once

#include <cstddef>

namespace comlink::out {

// True when standard output is a character device (a console or terminal).
bool is_char_device();

// True when standard output turns each LF into CR LF itself (a POSIX
// terminal with output processing and ONLCR, as terminals start): the
// stream then leaves LF as it is, so that a newline is CR LF once.
bool adds_cr();

// Writes what standard output takes; a count, or -1 when the write failed.
long write(const void* buf, std::size_t n);

}  // namespace comlink::out
