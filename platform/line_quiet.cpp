// How long a held line must stay quiet before its sender has stopped, by
// the kind of link behind the line's fd.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "common/devices.h"
#include "platform/line.h"
#include "platform/line_parts.h"
#include "platform/line_rates.h"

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
    rate = LINE_RATES[config[AUX_RATE] & 0x0F];
  }
  long long us = SERIAL_CHARS * SERIAL_BITS * 1000000 / (rate ? rate : 300);
  return us < SERIAL_SETTLE_MIN_US ? SERIAL_SETTLE_MIN_US : us;
}

}  // namespace

long long held_quiet_us() {
  const Kind* kind = the_line.kind;
  if (kind == &exec_kind || kind == &pipe_kind) return peer_took_all() ? PROGRAM_SETTLE_US : -1;
  if (kind == &tcp_kind || kind == &telnet_kind || kind == &modem_kind) return SOCKET_SETTLE_US;
  if (kind != &serial_kind) return PROGRAM_SETTLE_US;  // loopback: only our own bytes
  int f = fd();
  struct stat st;
  if (f < 0 || fstat(f, &st) < 0) return SOCKET_SETTLE_US;
  // A pseudo-terminal opened by name has no line rate: a program on this
  // machine (socat, say, on a socket) writes into it, so it settles as a
  // socket does.
  if (major(st.st_rdev) >= PTY_SLAVE_MAJOR_FIRST && major(st.st_rdev) <= PTY_SLAVE_MAJOR_LAST) return SOCKET_SETTLE_US;
  return serial_settle_us(f);
}

bool telnet() { return the_line.link.telnet; }

}  // namespace line
