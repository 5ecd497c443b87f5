// What the pipe channel asks of the platform. Handles are the values kept in
// TPipe's four members; kNone means none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../channel/result.h"

namespace comlink::ends {

using handle = void*;
inline handle const kNone = reinterpret_cast<handle>(static_cast<std::intptr_t>(-1));

// A write that can never succeed: nobody is left to read the pipe.
using comlink::kBroken;
// A write that failed for another reason (a full disk, a descriptor not open
// for writing); it is tried again after a pause.
using comlink::kFailed;

enum class mine { read_end, write_end };

// Creates one pipe with both ends inheritable. `ours` names the end that
// this process keeps; the other is for the process at the far side. On
// failure neither handle is set.
bool create(handle& read_end, handle& write_end, mine ours);

// Bytes waiting in the pipe, without reading them; -1 when the pipe cannot be
// examined or is broken (empty with no writer left).
long available(handle h);

// Waits until the pipe delivers at least one byte; how many it stored, 0 when
// the read failed or no writer is left.
std::size_t read(handle h, void* buf, std::size_t n);

// Writes through the handle as it was set up, never through another open of
// the same pipe or file: a count (0 when nothing could be written just now),
// or kBroken. The ends this channel creates never wait for a full pipe; one
// handed in that blocks may wait inside the write until there is room.
// `reader` is the read end of the same pipe that the caller still holds open
// (the far end it keeps for the other process), or kNone: while it is open
// the pipe cannot lose its last reader, which spares the guard against a
// broken pipe where the platform needs one.
long write(handle h, const void* buf, std::size_t n, handle reader);

// Waits at most ms for room in the pipe.
void wait_writable(handle h, unsigned ms);

void close(handle h);

}  // namespace comlink::ends
