// A serial device as the line (--line=/dev/X, /dev/X@RATE, or any other
// path to one, such as a /dev/serial/by-id/ link): locked while open, raw,
// its format, rate, control lines, break and carrier; waited for and
// reopened with the same settings when it goes away; its settings as
// found put back on every exit.
#include "platform/line_serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/line_parts.h"
#include "platform/line_rates.h"

namespace line {

SerialOptions serial_options;

namespace {

SerialDevice& dev = the_line.serial;
const SerialOptions& opt = serial_options;
constexpr long long CARRIER_LOOK_US = 100000;
// While the device is gone: a look for it at least this often (a change
// in its directory is a look at once).
constexpr long long REOPEN_LOOK_US = 1000000;

std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

void set_lines(int bits, bool on) {
  if (bits && dev.fd >= 0) ioctl(dev.fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

// DTR as the controller's command register has it and RTS on, each
// unless the options keep it off; at the first open the pulse asked for.
void raise_lines(bool first) {
  bool dtr = !opt.dtr_off && (the_line.controller.command & CMD_DTR);
  int on = (dtr ? TIOCM_DTR : 0) | (opt.rts_off ? 0 : TIOCM_RTS);
  int off = (dtr ? 0 : TIOCM_DTR) | (opt.rts_off ? TIOCM_RTS : 0);
  set_lines(on, true);
  set_lines(off, false);
  if (!first || !opt.pulse) return;
  int bit = opt.pulse == 'd' ? TIOCM_DTR : TIOCM_RTS;
  set_lines(bit, false);
  sleep_us(PULSE_US);
  if (on & bit) set_lines(bit, true);
}

// Opens the device raw (and locked unless the options say not).
int open_device(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY)  // another program's TIOCEXCL
      error = dev.path + " is in use by another program";
    else
      error = "cannot open " + dev.path + ": " + strerror(errno);
    return -1;
  }
  if (!isatty(fd)) {
    ::close(fd);
    error = dev.path + " is not a serial device";
    return -1;
  }
  if (opt.lock && flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int e = errno;
    pid_t holder = e == EWOULDBLOCK ? flock_holder(fd) : 0;
    ::close(fd);
    if (e != EWOULDBLOCK)
      error = "cannot lock " + dev.path + ": " + strerror(e);
    else
      error = dev.path + " is in use by " + (holder ? "pid " + std::to_string(holder) : "another program");
    return -1;
  }
  if (opt.lock && ioctl(fd, TIOCEXCL) < 0) {
    error = "cannot lock " + dev.path + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  if (tcgetattr(fd, &dev.saved) < 0) {
    error = "cannot read the settings of " + dev.path + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  struct termios raw = dev.saved;
  cfmakeraw(&raw);
  raw.c_cflag |= CREAD;
  if (opt.modem)
    raw.c_cflag &= ~CLOCAL;
  else
    raw.c_cflag |= CLOCAL;
  if (opt.rtscts)
    raw.c_cflag |= CRTSCTS;
  else
    raw.c_cflag &= ~CRTSCTS;
  // XON and XOFF are the programs' own bytes: the device passes them.
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) < 0) {
    error = "cannot set up " + dev.path + ": " + strerror(errno);
    tcsetattr(fd, TCSANOW, &dev.saved);
    ::close(fd);
    return -1;
  }
  dev.fd = the_line.link.fd = fd;
  dev.saved_valid = true;
  dev.carrier_looked = 0;
  return 0;
}

// Gives the device back as it was found (the lock file stays).
void close_device() {
  if (dev.fd < 0) return;
  if (opt.lock) ioctl(dev.fd, TIOCNXCL);  // others may open the device again
  if (dev.saved_valid) tcsetattr(dev.fd, TCSANOW, &dev.saved);
  ::close(dev.fd);
  dev.fd = -1;
  dev.saved_valid = false;
}

void stop_watch() {
  if (dev.watch_fd >= 0) ::close(dev.watch_fd);
  dev.watch_fd = -1;
}

void serial_release() {
  close_device();
  stop_watch();
  lock_drop(dev.lock_path);
  dev = SerialDevice{};
}

// The path to wait for when the device goes away: the one given when it
// is a link (a /dev/serial/by-id/ name follows its adapter), else the
// by-id link of the same device, else the path itself. A pseudo-terminal
// named by its number is not waited for: the number goes to unrelated
// terminals.
std::string reopen_path(const std::string& path, const std::string& real) {
  if (!opt.reopen) return "";
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return path;
  if (real.rfind("/dev/pts/", 0) == 0) return "";
  const std::string by_id = "/dev/serial/by-id/";
  if (DIR* d = opendir(by_id.c_str())) {
    std::string found;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && real_path(by_id + e->d_name) == real) found = by_id + e->d_name;
    closedir(d);
    if (!found.empty()) return found;
  }
  return path;
}

// Watches the nearest existing directory above the path for the device
// (or its link) to appear; without inotify the timer alone looks. Called
// again after every look that failed, as that directory may have come or
// gone: the watches already set stay, so no event falls between two.
void watch_for_return() {
  if (dev.watch_fd < 0) dev.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (dev.watch_fd < 0) return;
  std::string dir = dev.reopen_path;
  while (dir.size() > 1) {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (inotify_add_watch(dev.watch_fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF) >= 0) return;
  }
}

// The rate: the pinned one, else the controller's.
bool apply_rate() {
  unsigned rate = dev.pinned_rate ? dev.pinned_rate : current_rate();
  return serial_set_speed(dev.fd, rate) == 0;
}

void serial_format();

// Takes the lock of the device the path now leads to (a link may lead
// to another node than before) and opens it; false when it is not there
// or not free (error says why).
bool relock_and_open(std::string& error) {
  std::string real = real_path(dev.reopen_path), note;
  if (real.empty()) return false;
  char fresh[sizeof dev.lock_path] = {};
  if (opt.lock && lock_take(real, dev.path, lock_directory(opt.lock_dir), fresh, sizeof fresh, error, note) < 0)
    return false;
  bool same = strcmp(fresh, dev.lock_path) == 0;
  if (open_device(dev.reopen_path, error) < 0) {
    if (!same) lock_drop(fresh);
    return false;
  }
  if (!same) {
    lock_drop(dev.lock_path);
    memcpy(dev.lock_path, fresh, sizeof fresh);
  }
  return true;
}

bool try_reopen() {
  std::string error;
  if (!relock_and_open(error)) {
    // Back, but taken by another program meanwhile: said once.
    if (error.find(" is in use by ") != std::string::npos) the_line.notice = error + "; waiting for it";
    dev.retry_at = now_us() + REOPEN_LOOK_US;
    watch_for_return();
    return false;
  }
  serial_format();
  apply_rate();
  raise_lines(false);
  dev.waiting = false;
  stop_watch();
  the_line.notice = dev.path + " is back";
  return true;
}

// /dev/DEVICE[@RATE] or another absolute path, the text after "/".
int open_serial(const std::string& rest, std::string& error) {
  std::string spec = "/" + rest, path = spec;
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
  dev.path = path;
  std::string real = real_path(path);
  if (real.empty()) {
    error = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  if (opt.lock) {
    std::string note;
    if (lock_take(real, path, lock_directory(opt.lock_dir), dev.lock_path, sizeof dev.lock_path, error, note) < 0)
      return -1;
    if (!note.empty()) the_line.notice = note;
  }
  if (open_device(path, error) < 0) {
    lock_drop(dev.lock_path);
    return -1;
  }
  dev.reopen_path = reopen_path(path, real);
  uint8_t& mode2 = the_line.controller.mode2;
  if (dev.pinned_rate) {
    if (!apply_rate()) {
      error = "cannot run " + path + " at " + std::to_string(dev.pinned_rate) + " bit/s";
      serial_release();
      the_line.link.fd = -1;
      return -1;
    }
    // The registers show the largest table rate not above the pinned one.
    int code = 0;
    for (int i = 0; i < LINE_RATE_CODES; i++)
      if (LINE_RATES[i] <= dev.pinned_rate) code = i;
    mode2 = static_cast<uint8_t>(0x30 | code);
  } else {
    // The controller starts at the device's rate when the table has it.
    int code = line_rate_code(serial_get_speed(dev.fd));
    if (code < 0) {
      code = RATE_CODE_9600;
      serial_set_speed(dev.fd, LINE_RATES[code]);
    }
    mode2 = static_cast<uint8_t>(0x30 | code);
  }
  raise_lines(true);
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

// The hang-up: DTR off for as long as the program keeps it off.
void serial_dtr(bool on) {
  if (!opt.dtr_off) set_lines(TIOCM_DTR, on);
}

// The break bit rising with DTR on is a BREAK: what was sent goes first,
// then the device's own timed break. With DTR off it is the hang-up's,
// kept off the line (a break there is a SysRq to a board's console).
void serial_break(bool on) {
  if (!on || dev.fd < 0 || !(the_line.controller.command & CMD_DTR)) return;
  flush_blocking();
  if (dev.fd >= 0) tcsendbreak(dev.fd, 0);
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

// With modem control: the carrier detect input, looked at every
// CARRIER_LOOK_US at most; a device without the signal never shows it.
bool carrier_up() {
  long long now = now_us();
  if (now - dev.carrier_looked >= CARRIER_LOOK_US) {
    dev.carrier_looked = now;
    int bits = 0;
    dev.carrier_detect = dev.fd >= 0 && ioctl(dev.fd, TIOCMGET, &bits) == 0 && (bits & TIOCM_CD);
    if (dev.carrier_detect) dev.carrier_seen = true;
  }
  return dev.carrier_detect;
}

bool serial_carrier() { return dev.fd >= 0 && (!opt.modem || carrier_up()); }

// Gone: the device is (waiting for it, or for good), or with modem
// control its carrier was up and dropped (until it rises again).
bool serial_gone() { return dev.fd < 0 || (opt.modem && !carrier_up() && dev.carrier_seen); }

void serial_lost() {
  close_device();
  // With modem control the kernel hangs the device up when the carrier
  // drops; it is there to be opened again at once.
  if (opt.modem && dev.carrier_seen && !dev.reopen_path.empty() && try_reopen()) {
    dev.carrier_detect = false;
    the_line.notice = "the carrier dropped on " + dev.path;
    return;
  }
  if (dev.reopen_path.empty()) {
    lock_drop(dev.lock_path);
    the_line.notice = dev.path + " is gone";
    return;
  }
  dev.waiting = true;
  dev.retry_at = now_us() + REOPEN_LOOK_US;
  watch_for_return();
  the_line.notice = dev.path + " is gone; waiting for it to come back";
}

void serial_service() {
  if (!dev.waiting) return;
  bool changed = false;
  char events[4096];
  while (dev.watch_fd >= 0 && read(dev.watch_fd, events, sizeof events) > 0) changed = true;
  if (changed || now_us() >= dev.retry_at) try_reopen();
}

int serial_timeout_ms() {
  if (!dev.waiting) return -1;
  long long left = dev.retry_at - now_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

int serial_idle_fd() { return dev.waiting ? dev.watch_fd : -1; }

// Async-signal-safe.
void serial_restore() {
  lock_drop(dev.lock_path);
  if (dev.fd < 0 || !dev.saved_valid) return;
  ioctl(dev.fd, TIOCCBRK);
  if (opt.lock) ioctl(dev.fd, TIOCNXCL);
  tcsetattr(dev.fd, TCSANOW, &dev.saved);
}

}  // namespace

int serial_set_options(const std::string& list, std::string& error) {
  SerialOptions& o = serial_options;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (word == "nolock")
      o.lock = false;
    else if (word.rfind("lockdir=", 0) == 0 && word.size() > 8 && word[8] == '/')
      o.lock_dir = word.substr(8);
    else if (word == "noreopen")
      o.reopen = false;
    else if (word == "rtscts")
      o.rtscts = true;
    else if (word == "modem")
      o.modem = true;
    else if (word == "nodtr")
      o.dtr_off = true;
    else if (word == "norts")
      o.rts_off = true;
    else if (word == "pulse-dtr" || word == "pulse-rts")
      o.pulse = word[6];
    else {
      error = "bad word for --serial: " + (word.empty() ? std::string("(empty)") : word);
      return -1;
    }
  }
  return 0;
}

std::string serial_devices_present() {
  std::vector<std::string> devices;
  const std::string sys = "/sys/class/tty/";
  if (DIR* d = opendir(sys.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (name.rfind("tty", 0) != 0 || lstat((sys + name + "/device").c_str(), &st) != 0) continue;
      // A legacy port the kernel found no hardware behind has type 0.
      std::ifstream type(sys + name + "/type");
      int port_type = -1;
      if (type >> port_type && port_type == 0) continue;
      if (stat(("/dev/" + name).c_str(), &st) == 0) devices.push_back("/dev/" + name);
    }
    closedir(d);
  }
  std::vector<std::pair<std::string, std::string>> links;  // by-id link, its device
  const std::string by_id = "/dev/serial/by-id/";
  if (DIR* d = opendir(by_id.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') links.emplace_back(by_id + e->d_name, real_path(by_id + e->d_name));
    closedir(d);
  }
  std::sort(devices.begin(), devices.end());
  std::sort(links.begin(), links.end());
  std::string text = "Serial devices here:";
  if (devices.empty() && links.empty()) return text + " none found\n";
  text += "\n";
  for (const std::string& device : devices) {
    text += "  " + device;
    for (auto& [link, target] : links)
      if (target == device) text += "  " + link;
    text += "\n";
  }
  for (auto& [link, target] : links)
    if (std::find(devices.begin(), devices.end(), target) == devices.end()) text += "  " + link + "\n";
  return text;
}

const Kind serial_kind = {
    .prefix = "/",
    .whole = false,
    .open = open_serial,
    .drain = serial_drain,
    .lost = serial_lost,
    .restore = serial_restore,
    .release = serial_release,
    .gone = serial_gone,
    .carrier = serial_carrier,
    .dtr = serial_dtr,
    .brk = serial_break,
    .format = serial_format,
    .rate = serial_rate,
    .service = serial_service,
    .timeout_ms = serial_timeout_ms,
    .idle_fd = serial_idle_fd,
};

}  // namespace line
