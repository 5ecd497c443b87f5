#include <cstring>

#include "core.h"
#include "os.h"

namespace comlink {
namespace {

// The queue is full: flush it. A flush that cannot write (channel not open,
// connection lost) returns at once with the queue still full, and the caller
// retries until Abort; the pause keeps that retry from spinning.
void flush_full(TCom& c) {
    c.UnbufferBytes();
    if (c.OutboundCount >= kOutboundSize && !aborted(c)) sleep_ms(kWaitPassMs);
}

}  // namespace

void queue_byte_slow(TCom& c, unsigned char b) {
    while (c.OutboundCount >= kOutboundSize) {
        if (aborted(c)) return;
        flush_full(c);
    }
    c.OutboundBuffer[c.OutboundCount++] = b;
    if (c.OutboundCount >= kOutboundSize) c.UnbufferBytes();
}

void queue_block(TCom& c, const unsigned char* data, unsigned short count) {
    while (count != 0 && !aborted(c)) {
        if (c.OutboundCount < kOutboundSize) {
            unsigned short k = kOutboundSize - c.OutboundCount;
            if (k > count) k = count;
            std::memcpy(c.OutboundBuffer + c.OutboundCount, data, k);
            c.OutboundCount += k;
            data += k;
            count -= k;
        }
        if (c.OutboundCount >= kOutboundSize) flush_full(c);
    }
}

void dequeue(TCom& c, std::size_t n) {
    if (n == 0) return;
    if (n >= c.OutboundCount) {
        c.OutboundCount = 0;
        return;
    }
    c.OutboundCount = static_cast<unsigned short>(c.OutboundCount - n);
    std::memmove(c.OutboundBuffer, c.OutboundBuffer + n, c.OutboundCount);
}

}  // namespace comlink
