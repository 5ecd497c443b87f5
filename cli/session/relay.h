// The loop that carries bytes between two opened sides, on one thread.
#pragma once

#include <atomic>

#include "endpoint/opened.h"
#include "proto/trafficlog.h"

namespace tool {

enum class outcome { finished, quit, stopped };

// How a session ended, and how each side (0: a, 1: b) did: its input ended
// (it sent all it will), or it took no more bytes.
struct ending {
    outcome how = outcome::finished;
    bool input_ended[2] = {false, false};
    bool output_gone[2] = {false, false};
};

// How long replies may take once an end could not be passed on, by default.
constexpr int kLingerMs = 500;

// Moves bytes both ways between two opened sides. When one side's input ends
// the end is passed on to the other (half-close) and the other direction
// goes on until it ends too; a side that cannot be told of an end (a serial
// line, the console) gets linger_ms for replies instead. A lost side,
// or one that takes no more bytes, ends the session once what came from it
// (and what it held then) has gone on, or the other side has taken none of
// that for a short while. Ctrl+] on the console
// (quit) and stop end it at once. Every chunk that crosses goes to log when
// there is one ('>' from a to b).
ending relay(opened& a, opened& b, const std::atomic<int>& stop, traffic_log* log = nullptr,
             int linger_ms = kLingerMs);

}  // namespace tool
