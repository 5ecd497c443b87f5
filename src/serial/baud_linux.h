// Arbitrary baud rates through termios2, kept apart because the kernel's
// <asm/termbits.h> and glibc's <termios.h> cannot share a translation unit.
#pragma once

#include <cstdint>

namespace comlink::port {

// Sets input and output speed of fd to baud (BOTHER); false when refused.
bool set_custom_baud(int fd, std::uint32_t baud);

// The output speed that fd runs with, standard or not, in bits per second;
// false when the driver does not say.
bool get_baud(int fd, std::uint32_t& baud);

}  // namespace comlink::port
