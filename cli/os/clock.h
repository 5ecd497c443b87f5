// The command's clock: milliseconds that only go forward, for deadlines.
#pragma once

#include <time.h>

namespace tool {

inline long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace tool
