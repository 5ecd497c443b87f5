// A line's settings in termios terms: the baud rates that termios names with
// their speed codes, the character sizes and the parity bits. One table for
// the serial channel and for the comlink command's line control. Any other
// rate goes through termios2 (baud_linux.h).
#pragma once

#include <termios.h>

#include <cstdint>

#include "port.h"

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

// The c_cflag bits of a character size of 5 to 8 bits (8 for any other).
inline tcflag_t size_flag(unsigned bits) {
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    return kSizes[(bits < 5 || bits > 8 ? 8 : bits) - 5];
}
inline unsigned size_bits(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

// CMSPAR (stick parity) gives mark with PARODD and space without; where the
// system has none, mark and space cannot be set.
#ifdef CMSPAR
inline constexpr tcflag_t kStickParity = CMSPAR;
#else
inline constexpr tcflag_t kStickParity = 0;
#endif
inline constexpr tcflag_t kParityBits = PARENB | PARODD | kStickParity;

// The parity bits for a parity; those of kept for keep, and for mark or
// space where the system cannot set them.
inline tcflag_t parity_flags(parity p, tcflag_t kept) {
    switch (p) {
        case parity::none: return 0;
        case parity::even: return PARENB;
        case parity::odd: return PARENB | PARODD;
        case parity::mark:
            return kStickParity ? PARENB | PARODD | kStickParity : kept & kParityBits;
        case parity::space: return kStickParity ? PARENB | kStickParity : kept & kParityBits;
        case parity::keep: break;
    }
    return kept & kParityBits;
}

inline parity parity_of_flags(tcflag_t cflag) {
    if (!(cflag & PARENB)) return parity::none;
    if (cflag & kStickParity) return (cflag & PARODD) ? parity::mark : parity::space;
    return (cflag & PARODD) ? parity::odd : parity::even;
}

}  // namespace comlink::port
