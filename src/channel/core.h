// What the transports share: the reading of Abort that every loop makes, the
// length of an idle wait's pass, and the outbound queue.
#pragma once

#include <cstddef>

#include "comlink.h"

namespace comlink {

constexpr unsigned short kInboundSize = 2048;
constexpr unsigned short kOutboundSize = 128;

// Abort may be stored by another thread at any time; every pass of a loop
// reads it afresh.
inline bool aborted(const TCom& c) { return __atomic_load_n(&c.Abort, __ATOMIC_RELAXED) != 0; }
inline void set_abort(TCom& c, unsigned short v) {
    __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED);
}

// How long one pass of a wait (for input, or for room to send) blocks at most
// before Abort is read again. Data or room still ends the pass at once; the
// length only bounds how soon Abort is seen (well inside 10 ms) against what
// a stuck wait costs in wake-ups (a 1 ms pass alone costs 1-3% of a core on a
// virtual machine).
constexpr unsigned kWaitPassMs = 4;

// BufferByte of the queueing transports: store the byte behind the queued
// ones and flush (through the virtual UnbufferBytes) once the queue is full.
// A byte that finds the queue full waits for room until Abort is set.
void queue_byte(TCom& c, unsigned char b);

// BufferBytes, copying as much as fits at each step.
void queue_block(TCom& c, const unsigned char* data, unsigned short count);

// BufferBytes, one byte per step, Abort tested before each byte.
void queue_each(TCom& c, const unsigned char* data, unsigned short count);

// Drops the first n queued bytes, keeping the rest in order at the front.
void dequeue(TCom& c, std::size_t n);

}  // namespace comlink
