// Reads a terminal's speed and control flags with the kernel's termios2.
#include <asm/termbits.h>
#include <sys/ioctl.h>

unsigned pty_speed(int fd) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return 0;
  return t.c_ospeed;
}
