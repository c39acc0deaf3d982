// The console device on the user's terminal: raw mode and its restoration,
// buffered output through the renderer, keys through the key mapper.
#include "platform/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace console {

namespace {

constexpr size_t FLUSH_AT = 64 * 1024;  // write out once this much waits
constexpr size_t MOST_KEYS = 4096;      // stop reading while this many wait
constexpr size_t RESTORE_MAX = 256;

Settings settings{Mode::H19, 0x1D};
Renderer renderer;
KeyMapper mapper;
std::string out;
std::deque<int> keys;
bool eof = false;
bool opened = false;
bool suspended = false;
bool stdin_tty = false;
long long hold_until = 0;  // keys behind an Escape kept apart wait until then
termios original;
termios raw;

// Read by restore_now from signal handlers.
volatile sig_atomic_t raw_active = 0;      // the terminal is in raw mode
volatile sig_atomic_t output_busy = 0;     // out is being changed
volatile sig_atomic_t screen_touched = 0;  // the restore bytes are owed
volatile sig_atomic_t resized = 0;
char restore_bytes[2][RESTORE_MAX];
volatile sig_atomic_t restore_len[2] = {0, 0};
volatile sig_atomic_t restore_slot = 0;

bool winch_installed = false;
struct sigaction old_winch;

void on_winch(int) { resized = 1; }

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int terminal_rows() {
  winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 25;
}

// Writes all of it; gives up on an error other than EINTR / EAGAIN.
// Async-signal-safe.
bool write_all(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(1, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{1, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// Prepares the bytes restore_now writes, in the slot not in use.
void prepare_restore() {
  std::string bytes;
  if (settings.mode == Mode::Ansi) renderer.restore(bytes);
  if (bytes.size() > RESTORE_MAX) bytes.resize(RESTORE_MAX);
  int slot = 1 - restore_slot;
  memcpy(restore_bytes[slot], bytes.data(), bytes.size());
  restore_len[slot] = static_cast<sig_atomic_t>(bytes.size());
  restore_slot = slot;
}

// The answer reaches the remote whole: its Escape is not a function key.
void take_answer() {
  const std::string& a = renderer.answer;
  for (size_t i = 0; i < a.size(); i++) {
    keys.push_back(static_cast<uint8_t>(a[i]));
    if (a[i] == '\x1b' && i + 1 < a.size()) keys.push_back(KEY_APART);
  }
  renderer.answer.clear();
}

void check_resize() {
  if (!resized) return;
  resized = 0;
  if (settings.mode != Mode::Ansi || !screen_touched) return;
  output_busy = 1;
  renderer.resize(terminal_rows(), out);
  output_busy = 0;
  prepare_restore();
}

void set_raw() {
  if (!stdin_tty) return;
  if (tcsetattr(0, TCSADRAIN, &raw) == 0) raw_active = 1;
}

void set_original() {
  if (!raw_active) return;
  tcsetattr(0, TCSADRAIN, &original);
  raw_active = 0;
}

void take_screen(bool after_child = false) {
  if (settings.mode != Mode::Ansi) return;
  output_busy = 1;
  if (after_child)
    renderer.take_back(out);
  else
    renderer.setup(out);
  output_busy = 0;
  screen_touched = 1;
  prepare_restore();
}

void give_back_screen() {
  if (!screen_touched) return;
  output_busy = 1;
  renderer.restore(out);
  output_busy = 0;
  screen_touched = 0;
}

void at_exit() { close(); }

}  // namespace

Mode default_mode() { return isatty(1) ? Mode::Ansi : Mode::H19; }

int open(const Settings& s) {
  if (opened) return 0;
  settings = s;
  mapper.reset(s.prefix_key);
  renderer.reset(terminal_rows());
  eof = false;
  keys.clear();
  hold_until = 0;
  out.reserve(FLUSH_AT * 2);
  stdin_tty = isatty(0);
  if (stdin_tty) {
    if (tcgetattr(0, &original) != 0) return -1;
    raw = original;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSADRAIN, &raw) != 0) return -1;
    raw_active = 1;
  }
  if (s.mode == Mode::Ansi) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    winch_installed = sigaction(SIGWINCH, &sa, &old_winch) == 0;
  }
  take_screen();
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(at_exit);
  }
  opened = true;
  suspended = false;
  return 0;
}

void close() {
  if (!opened) return;
  give_back_screen();
  flush();
  set_original();
  if (winch_installed) {
    sigaction(SIGWINCH, &old_winch, nullptr);
    winch_installed = false;
  }
  opened = false;
}

void restore_now() {
  if (!output_busy && !out.empty()) write_all(out.data(), out.size());
  if (screen_touched) {
    int slot = restore_slot;
    write_all(restore_bytes[slot], static_cast<size_t>(restore_len[slot]));
    screen_touched = 0;
  }
  if (raw_active) {
    tcsetattr(0, TCSANOW, &original);
    raw_active = 0;
  }
}

void suspend() {
  if (!opened || suspended) return;
  give_back_screen();
  flush();
  set_original();
  suspended = true;
}

void resume() {
  if (!opened || !suspended) return;
  suspended = false;
  set_raw();
  resized = 0;
  if (settings.mode == Mode::Ansi) renderer.rows = terminal_rows();
  take_screen(true);
}

void write(const uint8_t* bytes, size_t count) {
  output_busy = 1;
  if (settings.mode == Mode::Ansi) {
    renderer.draw_pixels(out);
    renderer.feed(bytes, count, out);
    if (!renderer.answer.empty()) take_answer();
  } else if (count == 1) {
    out.push_back(static_cast<char>(bytes[0]));  // the BIOS writes a byte at a time
  } else {
    out.append(reinterpret_cast<const char*>(bytes), count);
  }
  output_busy = 0;
  if (out.size() >= FLUSH_AT) flush();
}

void flush() {
  check_resize();
  if (settings.mode == Mode::Ansi && renderer.pixels_pending) {
    output_busy = 1;
    renderer.draw_pixels(out);
    output_busy = 0;
  }
  if (out.empty()) return;
  output_busy = 1;
  write_all(out.data(), out.size());
  out.clear();
  output_busy = 0;
}

// A resize owes the terminal its layout again, also when nothing else waits.
bool has_output() { return !out.empty() || resized; }

void plot(int x, int y, bool on) {
  // Nothing shows on a Heath terminal, which has no such screen.
  if (settings.mode == Mode::Ansi) renderer.plot(x, y, on);
}

int input_fd() { return eof || keys.size() >= MOST_KEYS ? -1 : 0; }

void on_readable() {
  if (eof) return;
  uint8_t buf[512];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    eof = true;
    mapper.finish(keys);
    if (stdin_tty) platform_terminal_gone();  // hung up: the user is gone
    return;
  }
  mapper.feed(buf, static_cast<size_t>(n), now_ms(), keys);
}

bool key_waiting() {
  if (keys.empty()) return false;
  if (hold_until) {
    if (now_ms() < hold_until) return false;
    hold_until = 0;
  }
  return true;
}

int next_key() {
  if (!key_waiting()) return -1;
  int k = keys.front();
  keys.pop_front();
  while (!keys.empty() && keys.front() == KEY_APART) {
    keys.pop_front();
    if (stdin_tty) hold_until = now_ms() + KEY_WAIT_MS;
  }
  return k;
}

bool at_end() { return eof && keys.empty(); }

int pending_timeout_ms() {
  // Most waits have neither: no clock read then.
  if (mapper.partial.empty() && (keys.empty() || hold_until == 0)) return -1;
  long long now = now_ms();
  int ms = mapper.pending_ms(now);
  if (hold_until > now && !keys.empty()) {
    int left = static_cast<int>(hold_until - now);
    if (ms < 0 || left < ms) ms = left;
  }
  return ms;
}

void on_timeout() { mapper.expire(now_ms(), keys); }

}  // namespace console
