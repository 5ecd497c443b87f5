/*
 * Reads a descriptor's current termios2 settings, then either reports the output speed or writes
 * them back with only the speed changed.
 */
#include "baud_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace comlink::port {

bool set_custom_baud(int fd, std::uint32_t baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // BOTHER in both the output and the shifted input field makes the kernel take the rates from
    // c_ospeed and c_ispeed.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool get_baud(int fd, std::uint32_t& baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    baud = t.c_ospeed;
    return true;
}

}  // namespace comlink::port
