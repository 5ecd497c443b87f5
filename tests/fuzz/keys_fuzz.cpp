// Any byte sequence, split anywhere, into the key decoder: it never crashes,
// never reads or writes past its buffers, yields at most two keys a byte, and
// holds no unfinished sequence beyond its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../src/console/keys.h"

using comlink::keys::decoder;
using comlink::keys::key;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decoder d;
    key out[2];
    std::size_t since_plain = 0;  // bytes fed while a sequence is unfinished
    for (std::size_t i = 0; i < size; ++i) {
        // 0xFF 0xFE marks the inter-byte time running out at that point.
        if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
            if (d.expire(out) > 2) std::abort();
            if (d.pending()) std::abort();
            ++i;
            since_plain = 0;
            continue;
        }
        if (d.feed(data[i], out) > 2) std::abort();
        // Esc starts a sequence afresh, dropping an unfinished one.
        since_plain = !d.pending() ? 0 : data[i] == 0x1B ? 1 : since_plain + 1;
        if (since_plain > decoder::kMaxSequence + 1) std::abort();
    }
    // Plain bytes end whatever was started within the cap.
    for (std::size_t i = 0; i <= decoder::kMaxSequence && d.pending(); ++i) d.feed('x', out);
    if (d.pending()) std::abort();
    return 0;
}
