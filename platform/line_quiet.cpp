// How long a held line must stay quiet before its sender has stopped, by
// the kind of link behind the line's fd.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "common/devices.h"
#include "platform/line.h"
#include "platform/line_parts.h"

namespace line {

namespace {

// A program on this machine has read our XOFF: what it wrote before is here.
constexpr long long PROGRAM_SETTLE_US = 2000;
// A socket: the peer's answer to our XOFF, and what was on its way, come
// within a few milliseconds on a local or nearby host.
constexpr long long SOCKET_SETTLE_US = 3000;
// A serial device: four characters of 11 bits at its rate, at least this.
constexpr long long SERIAL_CHARS = 4;
constexpr long long SERIAL_BITS = 11;
constexpr long long SERIAL_SETTLE_MIN_US = 1000;
// Device numbers of pseudo-terminals opened by name (/dev/pts/N).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

long long serial_settle_us(int fd) {
  unsigned rate = serial_get_speed(fd);
  if (rate == 0) {
    uint8_t config[AUX_CONFIG_SIZE];
    read_config(config);
    rate = rate_for_code(config[AUX_RATE]);
  }
  long long us = SERIAL_CHARS * SERIAL_BITS * 1000000 / (rate ? rate : 300);
  return us < SERIAL_SETTLE_MIN_US ? SERIAL_SETTLE_MIN_US : us;
}

}  // namespace

long long held_quiet_us() {
  if (peer_took_all()) return PROGRAM_SETTLE_US;
  int f = fd();
  if (f < 0) return PROGRAM_SETTLE_US;  // nothing to read from: only the modem's own replies
  struct stat st;
  if (fstat(f, &st) < 0) return SOCKET_SETTLE_US;
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    // A socket pair is a program's (pipe:): it tells when it has read.
    if (getsockname(f, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX)
      return -1;
    return SOCKET_SETTLE_US;
  }
  if (S_ISCHR(st.st_mode)) {
    // Our side of a pseudo-terminal is a program's (exec:). One opened by
    // name has no line rate: a program on this machine (socat, say, on a
    // socket) writes into it, so it settles as a socket does.
    unsigned number = 0;
    if (ioctl(f, TIOCGPTN, &number) == 0) return -1;
    if (major(st.st_rdev) >= PTY_SLAVE_MAJOR_FIRST && major(st.st_rdev) <= PTY_SLAVE_MAJOR_LAST)
      return SOCKET_SETTLE_US;
    return serial_settle_us(f);
  }
  return SOCKET_SETTLE_US;
}

}  // namespace line
