// A serial device as the line (--line=/dev/X or /dev/X@RATE): opening it
// raw and exclusive, its format, rate, DTR, break and carrier, and putting
// its settings back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/line_parts.h"
#include "platform/line_rates.h"

namespace line {

namespace {

SerialDevice& dev = the_line.serial;
constexpr long long CARRIER_LOOK_US = 100000;

// Gives the device back as it was found.
void give_back() {
  if (dev.fd < 0) return;
  ioctl(dev.fd, TIOCNXCL);  // others may open the device again
  if (dev.saved_valid) tcsetattr(dev.fd, TCSANOW, &dev.saved);
  ::close(dev.fd);
  dev = SerialDevice{};
}

int open_device(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  if (!isatty(fd)) {
    ::close(fd);
    error = path + " is not a serial device";
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) < 0 || ioctl(fd, TIOCEXCL) < 0) {
    int e = errno;
    ::close(fd);
    error = path + (e == EWOULDBLOCK ? " is in use" : std::string(": ") + strerror(e));
    return -1;
  }
  if (tcgetattr(fd, &dev.saved) < 0) {
    error = "cannot read the settings of " + path + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  struct termios raw = dev.saved;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~CRTSCTS;
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) < 0) {
    error = "cannot set up " + path + ": " + strerror(errno);
    tcsetattr(fd, TCSANOW, &dev.saved);
    ::close(fd);
    return -1;
  }
  dev.fd = the_line.link.fd = fd;
  dev.saved_valid = true;
  return 0;
}

// /dev/DEVICE or /dev/DEVICE@RATE, the text after "/dev/".
int open_serial(const std::string& rest, std::string& error) {
  std::string spec = "/dev/" + rest, path = spec;
  size_t at = spec.rfind('@');
  if (at != std::string::npos) {
    std::string digits = spec.substr(at + 1);
    if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) == 0) {
      error = "--line: want DEVICE@RATE with a rate in bit/s: " + spec;
      return -1;
    }
    dev.pinned_rate = static_cast<unsigned>(std::stoul(digits));
    path = spec.substr(0, at);
  }
  if (open_device(path, error) < 0) return -1;
  uint8_t& mode2 = the_line.controller.mode2;
  if (dev.pinned_rate) {
    if (serial_set_speed(dev.fd, dev.pinned_rate) < 0) {
      error = "cannot run " + path + " at " + std::to_string(dev.pinned_rate) + " bit/s";
      give_back();
      the_line.link.fd = -1;
      return -1;
    }
    // The registers show the largest table rate not above the pinned one.
    int code = 0;
    for (int i = 0; i < LINE_RATE_CODES; i++)
      if (LINE_RATES[i] <= dev.pinned_rate) code = i;
    mode2 = static_cast<uint8_t>(0x30 | code);
    return 0;
  }
  // The controller starts at the device's rate when the table has it.
  int code = line_rate_code(serial_get_speed(dev.fd));
  if (code < 0) {
    code = RATE_CODE_9600;
    serial_set_speed(dev.fd, LINE_RATES[code]);
  }
  mode2 = static_cast<uint8_t>(0x30 | code);
  return 0;
}

// Mode register 1 as data bits, parity and stop bits.
void serial_format() {
  if (dev.fd < 0) return;
  struct termios t;
  if (tcgetattr(dev.fd, &t) < 0) return;
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  uint8_t mode1 = the_line.controller.mode1;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= sizes[(mode1 >> 2) & 3];
  if (mode1 & 0x10) t.c_cflag |= PARENB | ((mode1 & 0x20) ? 0 : PARODD);
  if ((mode1 >> 6) >= 2) t.c_cflag |= CSTOPB;  // 1.5 and 2 stop bits
  tcsetattr(dev.fd, TCSANOW, &t);
}

bool serial_rate(unsigned rate) {
  if (dev.fd < 0 || dev.pinned_rate) return true;  // a pinned device keeps its rate
  return serial_set_speed(dev.fd, rate) == 0;
}

void serial_dtr(bool on) {
  if (dev.fd < 0) return;
  int bits = TIOCM_DTR;
  ioctl(dev.fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

void serial_break(bool on) {
  if (dev.fd >= 0) ioctl(dev.fd, on ? TIOCSBRK : TIOCCBRK);
}

// What was sent leaves the device, at most DRAIN_US; only what is still
// queued then is thrown away, so that the close does not wait on it. (A
// pseudo-terminal queues nothing: its bytes wait at the other side, and a
// flush there would throw them away.)
void serial_drain() {
  long long deadline = now_us() + DRAIN_US;
  if (!drain_pending(deadline)) return;
  int queued = 0;
  while (ioctl(dev.fd, TIOCOUTQ, &queued) == 0 && queued > 0 && now_us() < deadline) sleep_us(10000);
  if (queued > 0) tcflush(dev.fd, TCOFLUSH);
}

// A device whose carrier was up and dropped (looked at every
// CARRIER_LOOK_US at most); devices without the signal never show it.
bool serial_carrier_dropped() {
  long long now = now_us();
  if (now - dev.carrier_looked < CARRIER_LOOK_US) return dev.carrier_dropped;
  dev.carrier_looked = now;
  int bits = 0;
  if (ioctl(dev.fd, TIOCMGET, &bits) < 0) return dev.carrier_dropped = false;
  if (bits & TIOCM_CD) dev.carrier_seen = true;
  dev.carrier_dropped = dev.carrier_seen && !(bits & TIOCM_CD);
  return dev.carrier_dropped;
}

bool serial_gone() { return dev.fd < 0 || serial_carrier_dropped(); }

void serial_lost() {
  give_back();
  if (the_line.notice.empty()) the_line.notice = "the line was hung up";
}

void serial_restore() {
  if (dev.fd < 0 || !dev.saved_valid) return;
  ioctl(dev.fd, TIOCCBRK);
  ioctl(dev.fd, TIOCNXCL);  // others may open the device again
  tcsetattr(dev.fd, TCSANOW, &dev.saved);
}

void serial_release() {
  if (dev.fd >= 0) ::close(dev.fd);
  dev = SerialDevice{};
}

}  // namespace

const Kind serial_kind = {
    .prefix = "/dev/",
    .whole = false,
    .open = open_serial,
    .drain = serial_drain,
    .lost = serial_lost,
    .restore = serial_restore,
    .release = serial_release,
    .gone = serial_gone,
    .dtr = serial_dtr,
    .brk = serial_break,
    .format = serial_format,
    .rate = serial_rate,
};

}  // namespace line
