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
void queue_byte_slow(TCom& c, unsigned char b);
// The common case, a byte that neither finds the queue full nor fills it, is
// a store: it is inlined into each BufferByte.
inline void queue_byte(TCom& c, unsigned char b) {
    if (c.OutboundCount < kOutboundSize - 1) {
        c.OutboundBuffer[c.OutboundCount++] = b;
        return;
    }
    queue_byte_slow(c, b);
}

// BufferBytes of the queueing transports, copying as much as fits at each
// step. Abort is tested before each step, so a copy in progress (at most 128
// bytes) finishes before Abort is seen; nothing else depends on the size of
// a step, so every transport copies in blocks rather than byte by byte.
void queue_block(TCom& c, const unsigned char* data, unsigned short count);

// Drops the first n queued bytes, keeping the rest in order at the front.
void dequeue(TCom& c, std::size_t n);

// Each transport writes a block with one loop of its own (write_all in the
// serial and pipe channels, send_all in the TCP channel), used by its direct
// sends and its flush alike. They differ in what ends them before all is
// written, which is the transport's rule: Abort in all three; in the serial
// channel a failed write while the carrier is off (direct sends only); in the
// TCP channel a lost connection, and Carrier answering 0 (direct sends only);
// in the pipe channel a pipe that nobody reads any more. Each waits for room
// in passes of kWaitPassMs; after a write that failed (serial, pipe) it pauses
// for a pass instead, since a failed device may read as writable at once.

}  // namespace comlink
