// The process's one buffered text stream over standard output.
#pragma once

#include <cstddef>

namespace comlink::stream {

// Stores the bytes (LF as CR LF, or as LF for a terminal that adds the CR
// itself); writes out when the buffer fills and, on a terminal, after each LF.
void put(const unsigned char* data, std::size_t n);

// Stores the bytes and writes out everything stored so far.
void send(const unsigned char* data, std::size_t n);

// Writes out everything stored so far.
void flush();

}  // namespace comlink::stream
