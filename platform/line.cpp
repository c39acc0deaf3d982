// The serial line behind the auxiliary device: the backends (serial
// device, tcp, telnet, a program on a pseudo-terminal or a socket pair,
// loopback, the built-in modem) and the serial controller's registers.
#include "platform/line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/devices.h"
#include "platform/line_parts.h"
#include "platform/platform.h"

namespace line {

namespace {

enum class Kind { None, Loopback, Serial, Tcp, Telnet, Exec, Pipe, Modem };
Kind kind = Kind::None;

// The link to the peer.
int link_fd = -1;
bool link_socket = false;
bool link_telnet = false;
pid_t child = -1;
int child_status = 0;
bool child_status_valid = false;  // reaped while draining
TelnetState telnet;
std::vector<uint8_t> tx;  // bytes for the peer, encoded
size_t tx_done = 0;
std::vector<uint8_t> rx_data, rx_answers;
size_t probe_left = 0;            // raw bytes still looked at for telnet
std::vector<uint8_t> probe_held;  // an IAC at the end of a read

// A serial device's settings as found, put back on every exit.
int serial_fd = -1;
struct termios serial_saved;
bool serial_saved_valid = false;

// The serial controller.
constexpr uint8_t CMD_TXEN = 0x01, CMD_DTR = 0x02, CMD_BREAK = 0x08;
uint8_t mode1 = 0x4E;   // 8 data bits, no parity, 1 stop bit, x16 clock
uint8_t mode2 = 0x3D;   // internal clocks, 9600 bit/s
uint8_t command = 0x37;
int mode_pointer = 0;
uint8_t config_block[AUX_CONFIG_SIZE] = {0, 0, 0, 0, 13, 0, 0x4C};
bool rate_refusal_reported = false;
long long retry_at = 0;  // when a stalled transmit is tried again
bool tx_stalled = false;  // the peer took nothing for a while: stop waiting on it
std::string refusal;      // a refused bit rate, told once at close
std::string notice;  // the latest thing worth telling the user
unsigned pinned_rate = 0;  // --line=/dev/X@RATE: the device stays at RATE
constexpr long long CARRIER_LOOK_US = 100000;
bool carrier_seen = false, carrier_dropped = false;  // a serial device's carrier
long long carrier_looked = 0;

const unsigned rates[16] = {45, 50, 75, 110, 134, 150, 300, 600, 1200, 1800, 2000, 2400, 4800, 9600, 19200, 38400};

void set_notice(const std::string& text) { notice = text; }

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The standard error of a program on a socket pair: read as it comes,
// passed on to ours unless that is the user's terminal, its end kept
// to tell why the program failed.
int error_fd = -1;
bool error_forward = false;
std::string error_tail;
constexpr size_t ERROR_TAIL_SIZE = 2048;

void read_errors() {
  while (error_fd >= 0) {
    char buffer[4096];
    ssize_t n = read(error_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(error_fd);
        error_fd = -1;
      }
      return;
    }
    if (error_forward) {
      ssize_t ignored = ::write(2, buffer, static_cast<size_t>(n));
      (void)ignored;
    }
    error_tail.append(buffer, static_cast<size_t>(n));
    if (error_tail.size() > ERROR_TAIL_SIZE) error_tail.erase(0, error_tail.size() - ERROR_TAIL_SIZE);
  }
}

// The last line of text the program wrote to its standard error.
std::string last_error_line() {
  std::string text = error_tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_last_of("\r\n");
  std::string last = start == std::string::npos ? text : text.substr(start + 1);
  std::string shown;
  for (char c : last)
    if (static_cast<unsigned char>(c) >= ' ' && c != 0x7F) shown.push_back(c);
  if (shown.size() > 160) shown = shown.substr(0, 157) + "...";
  return shown;
}

// Ends the child: hang-up, then a kill if it lingers. A child whose line
// ended by itself gets a moment to be reaped, so that its code is told.
void end_child(bool ended_itself = false) {
  if (child <= 0) return;
  int status = child_status;
  pid_t got = child_status_valid ? child : waitpid(child, &status, WNOHANG);
  child_status_valid = false;
  for (int i = 0; i < 100 && got == 0 && ended_itself; i++) {
    usleep(2000);
    got = waitpid(child, &status, WNOHANG);
  }
  if (got == 0) {
    kill(-child, SIGHUP);
    kill(child, SIGHUP);
    for (int i = 0; i < 50 && got == 0; i++) {
      usleep(2000);
      got = waitpid(child, &status, WNOHANG);
    }
    if (got == 0) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  } else if (got == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
    read_errors();
    std::string text = WIFEXITED(status) ? "the program on the line ended with code " + std::to_string(WEXITSTATUS(status))
                                         : "the program on the line was ended by signal " + std::to_string(WTERMSIG(status));
    bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    std::string why = last_error_line();
    if (failed && !why.empty()) text += ": " + why;
    set_notice(text);
  }
  if (error_fd >= 0) ::close(error_fd);
  error_fd = -1;
  error_tail.clear();
  child = -1;
}

void drop_link(bool ended_itself = false) {
  if (link_fd >= 0 && link_fd != serial_fd) ::close(link_fd);
  link_fd = -1;
  tx_stalled = false;
  link_socket = link_telnet = false;
  probe_left = 0;
  probe_held.clear();
  tx.clear();
  tx_done = 0;
  end_child(ended_itself);
}

// The peer went away (end of file, an error): a lost carrier.
void lost() {
  drop_link(true);
  if (serial_fd >= 0) {
    ioctl(serial_fd, TIOCNXCL);
    if (serial_saved_valid) tcsetattr(serial_fd, TCSANOW, &serial_saved);
    serial_saved_valid = false;
    ::close(serial_fd);
    serial_fd = -1;
  }
  if (kind == Kind::Modem)
    modem_lost();
  else if (notice.empty())
    set_notice("the line was hung up");
}

// Received bytes of the link to the program (telnet decoded on a telnet
// link).
void deliver(const uint8_t* data, size_t count) {
  if (link_telnet) {
    rx_data.clear();
    rx_answers.clear();
    telnet_receive(telnet, data, count, rx_data, rx_answers);
    tx.insert(tx.end(), rx_answers.begin(), rx_answers.end());
    data = rx_data.data();
    count = rx_data.size();
  }
  if (count == 0) return;
  if (kind == Kind::Modem)
    modem_remote(data, count);
  else
    aux_receive(data, count);
}

// A raw call that may turn out to be telnet: among its first
// TELNET_PROBE_SIZE bytes, and before we send anything, IAC with WILL,
// WONT, DO, DONT or SB switches it to telnet from that byte on. An IAC
// ending a read waits for the next.
constexpr size_t TELNET_PROBE_SIZE = 512;
constexpr long long PROBE_HOLD_US = 50000;  // then a held IAC is data
long long probe_held_until = 0;

// A held IAC that nothing followed in time is data.
void release_held() {
  if (probe_held.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(probe_held);
  deliver(bytes.data(), bytes.size());
}

bool telnet_command(uint8_t b) { return b >= 250 && b <= 254; }

void take_received(const uint8_t* buffer, size_t n) {
  if (link_telnet || probe_left == 0) {
    deliver(buffer, n);
    return;
  }
  std::vector<uint8_t> bytes(probe_held);
  probe_held.clear();
  bytes.insert(bytes.end(), buffer, buffer + n);
  size_t limit = bytes.size() < probe_left ? bytes.size() : probe_left;
  for (size_t i = 0; i < limit; i++) {
    if (bytes[i] != 0xFF) continue;
    if (i + 1 == bytes.size()) {
      deliver(bytes.data(), i);
      probe_held.push_back(0xFF);
      probe_held_until = now_us() + PROBE_HOLD_US;
      probe_left -= i;
      return;
    }
    if (telnet_command(bytes[i + 1])) {
      deliver(bytes.data(), i);
      probe_left = 0;
      link_telnet = true;
      telnet_start(telnet, tx);
      deliver(bytes.data() + i, bytes.size() - i);
      return;
    }
  }
  probe_left -= limit;
  deliver(bytes.data(), bytes.size());
}

// Reads what is readable and fits in the receive queue; false when the
// link ended.
bool read_input() {
  uint8_t buffer[RECEIVE_QUEUE_LIMIT];
  for (int round = 0; round < 16 && link_fd >= 0; round++) {
    size_t want = aux_room();
    if (want == 0) return true;
    if (want > sizeof buffer) want = sizeof buffer;
    ssize_t n = read(link_fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      release_held();
      lost();
      return false;
    }
    take_received(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) return true;
  }
  return link_fd >= 0;
}

// One write; bytes written, 0 when the peer is full, -1 when it is gone.
ssize_t write_some() {
  for (;;) {
    size_t left = tx.size() - tx_done;
    ssize_t n = link_socket ? send(link_fd, tx.data() + tx_done, left, MSG_NOSIGNAL)
                            : write(link_fd, tx.data() + tx_done, left);
    if (n >= 0) {
      tx_done += static_cast<size_t>(n);
      if (n > 0) tx_stalled = false;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    lost();
    return -1;
  }
}

void tx_settle() {
  if (tx_done >= tx.size()) {
    tx.clear();
    tx_done = 0;
  } else if (tx_done > (1u << 20)) {
    tx.erase(tx.begin(), tx.begin() + static_cast<long>(tx_done));
    tx_done = 0;
  }
}

// Writes all pending bytes; while the peer is full, keeps reading its
// output so neither side waits on the other. A peer that takes nothing
// for two seconds is not waited for again until it takes something
// (service() keeps trying); nothing is dropped.
void flush_blocking() {
  long long stalled_since = now_us();
  while (link_fd >= 0 && tx_done < tx.size()) {
    ssize_t n = write_some();
    if (n < 0) break;
    if (n > 0) {
      stalled_since = now_us();
      continue;
    }
    if (tx_stalled) break;
    // The peer waits for us to take its bytes, and the queue is full:
    // the program must read first.
    if (aux_room() == 0) break;
    if (now_us() - stalled_since > static_cast<long long>(2000000 * clock_factor) + 20000) {
      tx_stalled = true;
      break;
    }
    pollfd p{link_fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_input();
  }
  tx_settle();
}

// Reads and drops what the peer sends, so that it is not held up
// writing while we wait on it; false when it closed.
bool discard_input() {
  uint8_t scratch[4096];
  for (int round = 0; round < 16; round++) {
    ssize_t n = read(link_fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
  }
  return true;
}

void sleep_us(long long us) {
  if (us <= 0) return;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  nanosleep(&ts, nullptr);
}

bool child_ended() {
  if (child <= 0) return true;
  if (child_status_valid) return true;
  int status = 0;
  pid_t got = waitpid(child, &status, WNOHANG);
  if (got == child) {
    child_status = status;
    child_status_valid = true;
  }
  return got != 0;
}

// Before a deliberate hang-up: what was sent reaches the peer. Pending
// bytes are written out, a serial device drains its output, a socket
// shuts down its sending side, and a program on the line gets a short
// while to read everything and end. At most DRAIN_US of real time.
constexpr long long DRAIN_US = 2000000;
constexpr long long DRAIN_GRACE_US = 300000;  // for a program that read everything

// The program on the line is asleep (waiting for input, most likely), not
// still running with what it read; true when that cannot be told.
bool child_asleep() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
  FILE* f = fopen(path, "r");
  if (!f) return true;
  char text[512];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  const char* end = strrchr(text, ')');
  if (!end || end[1] != ' ') return true;
  char state = end[2];
  return state == 'S' || state == 'Z' || state == 'T' || state == 't' || state == 'I';
}

// Bytes the program on the pseudo-terminal has not read yet, -1 when that
// cannot be told. With readable_unknown a poll on its side comes first,
// and a side that polls readable counts as unknown.
int pty_unread(bool readable_unknown) {
  int peer = ioctl(link_fd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) return -1;
  int unread = -1;
  pollfd p{peer, POLLIN, 0};
  if ((readable_unknown && poll(&p, 1, 0) != 0) || ioctl(peer, FIONREAD, &unread) < 0) unread = -1;
  ::close(peer);
  return unread;
}

void drain_link() {
  if (link_fd < 0) return;
  long long start = now_us(), deadline = start + DRAIN_US;
  while (link_fd >= 0 && tx_done < tx.size() && now_us() < deadline) {
    ssize_t n = write_some();
    if (n < 0) return;  // gone meanwhile
    if (n > 0) continue;
    pollfd p{link_fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLIN | POLLHUP)) && !discard_input()) break;
  }
  if (link_fd < 0) return;
  if (link_fd == serial_fd) {
    int queued = 0;
    while (ioctl(link_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && now_us() < deadline) sleep_us(10000);
    tcflush(link_fd, TCOFLUSH);
    return;
  }
  if (link_socket) shutdown(link_fd, SHUT_WR);
  long long quiet_since = -1;  // when the peer had taken all we sent
  while (now_us() < deadline) {
    if (child > 0 && child_ended()) break;
    int left = 0;  // none for a socket alone: wait for the peer's end, briefly
    if (child > 0 && link_socket) {
      if (ioctl(link_fd, SIOCOUTQ, &left) < 0) left = 0;
    } else if (child > 0) {
      // The pseudo-terminal: bytes the program has not read yet.
      left = pty_unread(false);
      if (left < 0) left = 0;
    }
    bool quiet = left == 0 && (child <= 0 || child_asleep());
    if (quiet && quiet_since < 0) quiet_since = now_us();
    if (!quiet) quiet_since = -1;
    if (quiet_since >= 0 && now_us() - quiet_since >= DRAIN_GRACE_US) break;
    pollfd p{link_fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) && !discard_input()) {
      if (child <= 0) break;  // the peer closed its side too
      if (!link_socket) sleep_us(10000);  // a pty reports the child's end as an error
    }
  }
}

// "HOST:PORT" (the whole text after the backend's name) or an error.
int open_tcp(const std::string& target, bool use_telnet, std::string& error) {
  std::string host, port;
  split_host_port(target, host, port);
  if (port.empty() && use_telnet) port = "23";
  if (host.empty() || port.empty()) {
    error = "--line: want " + std::string(use_telnet ? "telnet" : "tcp") + ":HOST:PORT";
    return -1;
  }
  std::vector<Address> addresses;
  if (resolve(host, port, addresses, error) < 0) return -1;
  int last_errno = ECONNREFUSED;
  for (const Address& a : addresses) {
    int fd = connect_start(a);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    long long deadline = now_us() + 10000000;
    int state = 0;
    while ((state = connect_check(fd)) == 0 && now_us() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
    if (state == 1) {
      link_attach_socket(fd, use_telnet);
      return 0;
    }
    last_errno = state == 0 ? ETIMEDOUT : errno;
    ::close(fd);
  }
  error = "cannot connect to " + target + ": " + strerror(last_errno);
  return -1;
}

// Runs /bin/sh -c COMMAND with a pseudo-terminal (pty) or one end of a
// socket pair as its standard input and output.
int open_program(const std::string& program, bool pty, std::string& error) {
  if (program.empty()) {
    error = std::string("--line: want ") + (pty ? "exec" : "pipe") + ":COMMAND";
    return -1;
  }
  int ours = -1, theirs = -1;
  if (pty) {
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (openpty(&ours, &theirs, nullptr, &raw, nullptr) < 0) {
      error = std::string("cannot make a pseudo-terminal: ") + strerror(errno);
      return -1;
    }
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      error = std::string("cannot make a socket pair: ") + strerror(errno);
      return -1;
    }
    ours = sv[0];
    theirs = sv[1];
  }
  set_nonblocking(ours);
  // The child's diagnostics: on the pty like a remote's; for a socket
  // pair through a pipe of ours (read_errors).
  int errors[2] = {-1, -1};
  if (!pty && pipe2(errors, O_CLOEXEC) < 0) errors[0] = errors[1] = -1;
  int quiet = errors[1];
  const char* argv[] = {"sh", "-c", program.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start ") + program + ": " + strerror(errno);
    ::close(ours);
    ::close(theirs);
    if (quiet >= 0) ::close(quiet);
    if (errors[0] >= 0) ::close(errors[0]);
    return -1;
  }
  if (pid == 0) {
    setsid();
    if (pty) ioctl(theirs, TIOCSCTTY, 0);
    dup2(theirs, 0);
    dup2(theirs, 1);
    if (pty)
      dup2(theirs, 2);
    else if (quiet >= 0)
      dup2(quiet, 2);
    close_range(3, ~0U, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(theirs);
  if (quiet >= 0) ::close(quiet);
  error_fd = errors[0];
  if (error_fd >= 0) set_nonblocking(error_fd);
  error_forward = !isatty(2);
  error_tail.clear();
  child = pid;
  link_fd = ours;
  link_socket = !pty;
  link_telnet = false;
  return 0;
}

int open_serial(const std::string& path, std::string& error) {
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
  if (tcgetattr(fd, &serial_saved) < 0) {
    error = "cannot read the settings of " + path + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  serial_saved_valid = true;
  struct termios raw = serial_saved;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~CRTSCTS;
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) < 0) {
    error = "cannot set up " + path + ": " + strerror(errno);
    tcsetattr(fd, TCSANOW, &serial_saved);
    serial_saved_valid = false;
    ::close(fd);
    return -1;
  }
  serial_fd = link_fd = fd;
  link_socket = false;
  carrier_seen = carrier_dropped = false;
  carrier_looked = 0;
  if (pinned_rate) {
    if (serial_set_speed(fd, pinned_rate) < 0) {
      error = "cannot run " + path + " at " + std::to_string(pinned_rate) + " bit/s";
      tcsetattr(fd, TCSANOW, &serial_saved);
      serial_saved_valid = false;
      ioctl(fd, TIOCNXCL);
      ::close(fd);
      serial_fd = link_fd = -1;
      return -1;
    }
    // The registers show the largest table rate not above the pinned one.
    int code = 0;
    for (int i = 0; i < 16; i++)
      if (rates[i] <= pinned_rate) code = i;
    mode2 = static_cast<uint8_t>(0x30 | code);
    return 0;
  }
  // The controller starts at the device's rate when the table has it.
  unsigned speed = serial_get_speed(fd);
  int code = -1;
  for (int i = 0; i < 16; i++)
    if (rates[i] == speed) code = i;
  if (code < 0) {
    code = 13;
    serial_set_speed(fd, rates[code]);
  }
  mode2 = static_cast<uint8_t>(0x30 | code);
  return 0;
}

// Mode register 1 as data bits, parity and stop bits.
void apply_format() {
  if (serial_fd < 0) return;
  struct termios t;
  if (tcgetattr(serial_fd, &t) < 0) return;
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= sizes[(mode1 >> 2) & 3];
  if (mode1 & 0x10) t.c_cflag |= PARENB | ((mode1 & 0x20) ? 0 : PARODD);
  if ((mode1 >> 6) >= 2) t.c_cflag |= CSTOPB;  // 1.5 and 2 stop bits
  tcsetattr(serial_fd, TCSANOW, &t);
}

// Mode register 2's rate code as the host speed; a refused rate keeps
// the old one (reported once).
void apply_rate(uint8_t old_mode2) {
  if (serial_fd < 0 || pinned_rate) return;  // a pinned device keeps its rate
  unsigned rate = rates[mode2 & 0x0F];
  if (serial_set_speed(serial_fd, rate) == 0) return;
  serial_set_speed(serial_fd, rates[old_mode2 & 0x0F]);
  if (!rate_refusal_reported) {
    rate_refusal_reported = true;
    refusal = "the serial device refused " + std::to_string(rate) + " bit/s; the line stayed at " +
              std::to_string(rates[old_mode2 & 0x0F]);
    set_notice(refusal);
  }
  mode2 = old_mode2;
}

void apply_command(uint8_t old) {
  uint8_t changed = old ^ command;
  if (changed & CMD_DTR) {
    bool on = command & CMD_DTR;
    if (serial_fd >= 0) {
      int bits = TIOCM_DTR;
      ioctl(serial_fd, on ? TIOCMBIS : TIOCMBIC, &bits);
    } else if (kind == Kind::Modem) {
      modem_dtr(on);
    } else if (!on && link_fd >= 0 && kind != Kind::Loopback) {
      drain_link();
      drop_link();
      set_notice("the line was hung up (DTR off)");
    }
  }
  if (changed & CMD_BREAK) {
    bool on = command & CMD_BREAK;
    if (serial_fd >= 0) {
      ioctl(serial_fd, on ? TIOCSBRK : TIOCCBRK);
    } else if (on && kind == Kind::Telnet && link_fd >= 0) {  // raw tcp stays raw: no break there
      telnet_break(tx);
      flush_blocking();
    }
  }
}

}  // namespace

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

unsigned rate_for_code(int code) { return rates[code & 0x0F]; }

bool link_up() { return link_fd >= 0; }

void link_attach_socket(int fd, bool use_telnet, bool probe) {
  set_nonblocking(fd);
  probe_left = !use_telnet && probe ? TELNET_PROBE_SIZE : 0;
  probe_held.clear();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  link_fd = fd;
  link_socket = true;
  link_telnet = use_telnet;
  tx.clear();
  tx_done = 0;
  if (use_telnet) {
    telnet_start(telnet, tx);
    write_some();
    tx_settle();
  }
}

void link_send(uint8_t byte) {
  if (link_fd < 0) return;
  // Once we have spoken, what arrives answers us (an XMODEM block, say):
  // a telnet server would have negotiated before that.
  if (probe_left) {
    release_held();
    probe_left = 0;
  }
  if (link_telnet)
    telnet_send(telnet, byte, tx);
  else
    tx.push_back(byte);
}

void link_close() {
  drain_link();
  drop_link();
}

void split_host_port(const std::string& text, std::string& host, std::string& port) {
  host = text;
  port.clear();
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end != std::string::npos) {
      host = text.substr(1, end - 1);
      if (end + 1 < text.size() && text[end + 1] == ':') port = text.substr(end + 2);
    }
    return;
  }
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
}

int (*name_lookup)(const char*, const char*, const addrinfo*, addrinfo**) = getaddrinfo;

int resolve(const std::string& host, const std::string& port, std::vector<Address>& out, std::string& error) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = name_lookup(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    error = "cannot find " + host + ": " + gai_strerror(rc);
    return -1;
  }
  out.clear();
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(Address::bytes)) continue;
    Address address;
    memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    address.family = a->ai_family;
    out.push_back(address);
  }
  freeaddrinfo(list);
  if (out.empty()) {
    error = "cannot find " + host;
    return -1;
  }
  return 0;
}

int connect_start(const Address& address) {
  int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), address.length) < 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int connect_check(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 1;
}

int open(const std::string& spec, std::string& error) {
  close();
  notice.clear();
  rate_refusal_reported = false;
  mode1 = 0x4E;
  mode2 = 0x3D;
  command = 0x37;
  mode_pointer = 0;
  auto starts = [&](const char* prefix) { return spec.rfind(prefix, 0) == 0; };
  int rc = 0;
  if (spec == "modem") {
    kind = Kind::Modem;
    modem_reset();
  } else if (spec == "loopback") {
    kind = Kind::Loopback;
  } else if (starts("/dev/")) {
    kind = Kind::Serial;
    std::string path = spec;
    pinned_rate = 0;
    size_t at = spec.rfind('@');
    if (at != std::string::npos) {
      std::string digits = spec.substr(at + 1);
      if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(digits) == 0) {
        error = "--line: want DEVICE@RATE with a rate in bit/s: " + spec;
        return -1;
      }
      pinned_rate = static_cast<unsigned>(std::stoul(digits));
      path = spec.substr(0, at);
    }
    rc = open_serial(path, error);
  } else if (starts("tcp:")) {
    kind = Kind::Tcp;
    rc = open_tcp(spec.substr(4), false, error);
  } else if (starts("telnet:")) {
    kind = Kind::Telnet;
    rc = open_tcp(spec.substr(7), true, error);
  } else if (starts("exec:")) {
    kind = Kind::Exec;
    rc = open_program(spec.substr(5), true, error);
  } else if (starts("pipe:")) {
    kind = Kind::Pipe;
    rc = open_program(spec.substr(5), false, error);
  } else {
    error = "unknown --line: " + spec + " (want modem, /dev/..., tcp:, telnet:, exec:, pipe: or loopback)";
    rc = -1;
  }
  if (rc < 0) kind = Kind::None;
  config_block[AUX_RATE] = mode2 & 0x0F;
  config_block[AUX_FORMAT] = mode1 & 0xFC;
  return rc;
}

void close() {
  if (kind == Kind::Modem)
    modem_close();  // hangs up through link_close, which drains
  else
    drain_link();
  drop_link();
  restore_now();
  if (serial_fd >= 0) ::close(serial_fd);
  serial_fd = -1;
  serial_saved_valid = false;
  kind = Kind::None;
  if (!refusal.empty()) fprintf(stderr, "%s\n", refusal.c_str());  // the screen is ours again
  refusal.clear();
}

void restore_now() {
  if (serial_fd >= 0 && serial_saved_valid) {
    ioctl(serial_fd, TIOCCBRK);
    ioctl(serial_fd, TIOCNXCL);  // others may open the device again
    tcsetattr(serial_fd, TCSANOW, &serial_saved);
  }
  if (child > 0) kill(-child, SIGHUP);
}

// A serial device whose carrier was up and dropped (looked at every
// CARRIER_LOOK_US at most); devices without the signal never show it.

static bool serial_carrier_dropped() {
  long long now = now_us();
  if (now - carrier_looked < CARRIER_LOOK_US) return carrier_dropped;
  carrier_looked = now;
  int bits = 0;
  if (ioctl(link_fd, TIOCMGET, &bits) < 0) return carrier_dropped = false;
  if (bits & TIOCM_CD) carrier_seen = true;
  carrier_dropped = carrier_seen && !(bits & TIOCM_CD);
  return carrier_dropped;
}

bool gone() {
  switch (kind) {
    case Kind::Modem:
      return modem_gone();
    case Kind::Serial:
      return link_fd < 0 || serial_carrier_dropped();
    case Kind::Tcp:
    case Kind::Telnet:
    case Kind::Exec:
    case Kind::Pipe:
      return link_fd < 0;
    default:
      return false;
  }
}

int fd() {
  if (kind == Kind::Modem && link_fd < 0) return modem_fd();
  return aux_room() > 0 ? link_fd : -1;
}

int timeout_ms() {
  int ms = -1;
  if (link_fd >= 0 && tx_done < tx.size()) {
    long long now = now_us();
    if (retry_at == 0) retry_at = now + 10000;
    ms = retry_at <= now ? 0 : static_cast<int>((retry_at - now + 999) / 1000);
  }
  if (!probe_held.empty()) {
    long long left = probe_held_until - now_us();
    int held_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    if (ms < 0 || held_ms < ms) ms = held_ms;
  }
  if (kind == Kind::Modem) {
    int m = modem_timeout_ms();
    if (m >= 0 && (ms < 0 || m < ms)) ms = m;
  }
  return ms;
}

int error_poll_fd() { return error_fd; }

void service_errors() { read_errors(); }

void service() {
  if (link_fd >= 0) read_input();
  if (!probe_held.empty() && now_us() >= probe_held_until) release_held();
  retry_at = 0;
  if (link_fd >= 0 && tx_done < tx.size()) {
    write_some();
    tx_settle();
  }
  if (kind == Kind::Modem) modem_service();
}

void put(uint8_t byte) {
  // A plain link that is past its telnet probe: straight into tx.
  if (link_fd >= 0 && !link_telnet && probe_left == 0 && kind != Kind::Loopback && kind != Kind::Modem) {
    tx.push_back(byte);
    if (!tx_stalled && tx.size() - tx_done >= 65536) flush_blocking();
    return;
  }
  switch (kind) {
    case Kind::Loopback:
      aux_receive(&byte, 1);
      break;
    case Kind::Modem:
      modem_put(byte);
      break;
    default:
      link_send(byte);
  }
  if (!tx_stalled && tx.size() - tx_done >= 65536) flush_blocking();
}

void flush() {
  if (link_fd >= 0 && tx_done < tx.size()) flush_blocking();
}

bool peer_took_all() {
  if (kind == Kind::Loopback) return true;
  if ((kind != Kind::Exec && kind != Kind::Pipe) || tx_done < tx.size()) return false;
  if (link_fd < 0) return true;  // gone: nothing more can come
  int unread = -1;
  if (kind == Kind::Pipe) {
    if (ioctl(link_fd, TIOCOUTQ, &unread) < 0) return false;
    return unread == 0;
  }
  // The child's side of the pseudo-terminal: what it has not read yet. A
  // poll there first waits for bytes still on their way into it.
  return pty_unread(true) == 0;
}

uint8_t port_read(uint8_t port) {
  switch (port) {
    case PORT_COMMAND:
      mode_pointer = 0;
      return command;
    case PORT_MODE: {
      uint8_t value = mode_pointer == 0 ? mode1 : mode2;
      mode_pointer ^= 1;
      return value;
    }
    case PORT_STATUS: {
      bool carrier = kind == Kind::Modem ? modem_carrier() : (kind == Kind::Loopback || link_fd >= 0);
      uint8_t status = 0x01;                     // transmitter ready
      if (tx_done >= tx.size()) status |= 0x04;  // transmitter empty
      if (carrier) status |= 0x40;               // carrier detect
      if (kind != Kind::None) status |= 0x80;    // data set ready
      return status;
    }
    default:
      return 0;  // received data goes through the auxiliary device
  }
}

void port_write(uint8_t port, uint8_t value) {
  switch (port) {
    case PORT_DATA:
      put(value);
      break;
    case PORT_MODE:
      if (mode_pointer == 0) {
        mode1 = value;
        apply_format();
      } else {
        uint8_t old = mode2;
        mode2 = value;
        if ((old ^ value) & 0x0F) apply_rate(old);
      }
      mode_pointer ^= 1;
      break;
    case PORT_COMMAND: {
      uint8_t old = command;
      command = value;
      apply_command(old);
      break;
    }
    default:
      break;
  }
}

void config_changed(const uint8_t* config) {
  memcpy(config_block, config, sizeof config_block);
  uint8_t new_mode1 = static_cast<uint8_t>((config[AUX_FORMAT] & 0xFC) | (mode1 & 0x03));
  if (new_mode1 != mode1) {
    mode1 = new_mode1;
    apply_format();
  }
  uint8_t new_mode2 = static_cast<uint8_t>((mode2 & 0xF0) | (config[AUX_RATE] & 0x0F));
  if (new_mode2 != mode2) {
    uint8_t old = mode2;
    mode2 = new_mode2;
    apply_rate(old);
  }
}

void read_config(uint8_t* config) {
  config_block[AUX_RATE] = mode2 & 0x0F;
  config_block[AUX_FORMAT] = mode1 & 0xFC;
  memcpy(config, config_block, sizeof config_block);
}

const std::string& last_notice() { return notice; }

}  // namespace line
