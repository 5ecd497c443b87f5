// The command's clocks: milliseconds that only go forward, for deadlines,
// and the wall clock as a log line shows it.
#pragma once

#include <time.h>

#include <ctime>
#include <string>

namespace tool {

inline long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Local time as "14:02:11", or with_date "2026-12-25 14:02:11".
inline std::string clock_text(std::time_t t, bool with_date) {
    char buf[32];
    std::tm tm;
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, with_date ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
    return buf;
}

}  // namespace tool
