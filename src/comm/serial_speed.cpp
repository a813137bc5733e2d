// Bit rates through termios2, so rates without a B-constant reach drivers
// that take them. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace pellix {

int SetSerialSpeed(int fd, uint32_t baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) < 0) return -1;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) < 0) return -1;
    // A driver that cannot do the rate silently picks another: check.
    if (ioctl(fd, TCGETS2, &t) < 0) return -1;
    if (t.c_ospeed == 0) return 0;   // ptys keep no rate of their own
    const uint32_t got = t.c_ospeed;
    const uint32_t diff = got > baud ? got - baud : baud - got;
    return diff * 50 <= baud ? 0 : -1;   // within 2 %
}

uint32_t GetSerialSpeed(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) < 0) return 0;
    return t.c_ospeed;
}

}  // namespace pellix
