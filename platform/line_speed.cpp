// Serial device bit rates, with custom rates for the ones that have no
// standard speed constant.
#include "platform/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace line {

namespace {
struct Speed {
  unsigned rate;
  unsigned code;
};
const Speed speeds[] = {{50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
                        {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
                        {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
                        {57600, B57600}, {115200, B115200}};
}  // namespace

int serial_set_speed(int fd, unsigned rate) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  unsigned code = BOTHER;
  for (const Speed& s : speeds)
    if (s.rate == rate) code = s.code;
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= code;
  t.c_ispeed = t.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &t) < 0) return -1;
  unsigned got = serial_get_speed(fd);
  // A device takes the nearest rate it can make; more than 3 % off is a refusal.
  if (got == 0 || got * 100 < rate * 97 || got * 100 > rate * 103) return -1;
  return 0;
}

unsigned serial_get_speed(int fd) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return 0;
  unsigned code = t.c_cflag & CBAUD;
  if (code == BOTHER) return t.c_ospeed;
  for (const Speed& s : speeds)
    if (s.code == code) return s.rate;
  return t.c_ospeed;
}

}  // namespace line
