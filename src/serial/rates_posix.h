// The baud rates that termios names, with their speed codes: one table for
// the serial channel and for the comlink command's line control. Any other
// rate goes through termios2 (baud_linux.h).
#pragma once

#include <termios.h>

#include <cstdint>

namespace comlink::port {

struct rate {
    std::uint32_t baud;
    speed_t code;
};

inline constexpr rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// The speed code of a standard rate; false for any other.
inline bool standard_rate(std::uint32_t baud, speed_t& code) {
    for (const rate& r : kRates)
        if (r.baud == baud) {
            code = r.code;
            return true;
        }
    return false;
}

// The rate of a speed code; 0 when the code names none of the table.
inline std::uint32_t rate_of(speed_t code) {
    for (const rate& r : kRates)
        if (r.code == code) return r.baud;
    return 0;
}

}  // namespace comlink::port
