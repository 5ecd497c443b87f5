// The baseline for BufferByte: the 128-byte buffer that a program without the
// channel's queue keeps itself, written out with one call when full.
#pragma once

#include <cstddef>

template <class Write>
struct HandBuffer {
    int fd;
    Write write;
    unsigned char buf[128];
    std::size_t len = 0;
    HandBuffer(int f, Write w) : fd(f), write(w) {}
    void put(unsigned char b) {
        buf[len++] = b;
        if (len == sizeof buf) flush();
    }
    void flush() {
        if (len) write(fd, buf, len);
        len = 0;
    }
};
