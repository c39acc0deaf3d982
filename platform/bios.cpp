// The BIOS stand-in: character devices, the receive queue, counted time.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/devices.h"
#include "platform/console.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/printer.h"

double clock_factor = 1.0;
bool zmodem_autostart = true;

namespace {

// The receive queue: receive_ring over storage, grown (a power of two)
// when what is given does not fit.
std::vector<uint8_t> ring_storage;

size_t queued() { return receive_ring.tail - receive_ring.head; }
bool queue_empty() { return receive_ring.head == receive_ring.tail; }

void ring_grow(size_t need) {
  size_t size = ring_storage.empty() ? 2 * RECEIVE_QUEUE_LIMIT : ring_storage.size();
  while (size < need) size *= 2;
  if (size == ring_storage.size()) return;
  std::vector<uint8_t> bigger(size);
  for (size_t i = receive_ring.head; i != receive_ring.tail; i++)
    bigger[i & (size - 1)] = ring_storage[i & receive_ring.mask];
  ring_storage.swap(bigger);
  receive_ring.data = ring_storage.data();
  receive_ring.mask = size - 1;
}

void ring_put(const uint8_t* bytes, size_t count) {
  if (queued() + count > ring_storage.size()) ring_grow(queued() + count);
  size_t at = receive_ring.tail & receive_ring.mask;
  size_t first = ring_storage.size() - at < count ? ring_storage.size() - at : count;
  memcpy(ring_storage.data() + at, bytes, first);
  memcpy(ring_storage.data(), bytes + first, count - first);
  receive_ring.tail += count;
}
long pending_nul_us = 0;

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long last_device_poll = 0;  // when the devices were last looked at

// What the program expects to receive next (modem_expect): the ring's
// head once it has all been taken, and since when, with the bytes that
// arrived since, for the rate they come at.
size_t expect_end = 0;
bool expecting() { return expect_end > receive_ring.head; }
long long expect_since = 0;
size_t expect_arrived = 0;

// Console output waiting in a wait is written at most this often, so a
// transfer's status line costs one write per interval, not one per block;
// a key wait writes it at once.
constexpr long long CONSOLE_FLUSH_US = 10000;
long long console_written_at = 0;

void flush_console(bool now) {
  if (!console::has_output()) return;
  long long t = now_us();
  if (!now && t - console_written_at < CONSOLE_FLUSH_US) return;
  console::flush();
  console_written_at = t;
}
std::string shown_notice;  // the line's notice last told the user

// Tells the user, once, why the line went away (the modem says NO CARRIER
// itself; other lines would just go quiet).
void show_line_notice() {
  const std::string& notice = line::last_notice();
  if (notice.empty() || notice == shown_notice) return;
  shown_notice = notice;
  std::string text = "\r\n[line: " + notice + "]\r\n";
  console::write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Polls the console and the line for at most timeout_us (0: just look,
// NO_LIMIT: until a device or a timer of one needs service) and services
// whatever became readable.
constexpr long long NO_LIMIT = -1;

// Brings limit (perhaps NO_LIMIT) down to us when that is sooner.
void sooner(long long& limit, long long us) {
  if (limit == NO_LIMIT || us < limit) limit = us;
}

void poll_devices(long long timeout_us, bool with_line = true) {
  show_line_notice();  // one set outside a poll (at open) is not held back by a long wait
  pollfd fds[4];
  int n = 0;
  int con_fd = console::input_fd();
  int line_fd = with_line ? line::fd() : -1;
  int error_fd = line::error_poll_fd();
  int wake_fd = platform_wake_fd();
  int con_slot = -1, line_slot = -1, error_slot = -1, wake_slot = -1;
  if (con_fd >= 0) {
    con_slot = n;
    fds[n++] = {con_fd, POLLIN, 0};
  }
  if (line_fd >= 0) {
    line_slot = n;
    fds[n++] = {line_fd, POLLIN, 0};
  }
  if (error_fd >= 0) {
    error_slot = n;
    fds[n++] = {error_fd, POLLIN, 0};
  }
  if (wake_fd >= 0) {
    wake_slot = n;
    fds[n++] = {wake_fd, POLLIN, 0};
  }
  long long limit = timeout_us;
  int con_ms = console::pending_timeout_ms();
  if (con_ms >= 0) sooner(limit, con_ms * 1000LL);
  int line_ms = line::timeout_ms();
  if (line_ms >= 0) sooner(limit, line_ms * 1000LL);
  if (console::has_output()) {
    long long due = console_written_at + CONSOLE_FLUSH_US - now_us();
    sooner(limit, due < 0 ? 0 : due);
  }
  // Nothing to wait on and nothing due: look again in a second.
  if (limit == NO_LIMIT && n == 0) limit = 1000000;
  timespec ts{0, 0};
  if (limit > 0) ts = {static_cast<time_t>(limit / 1000000), static_cast<long>((limit % 1000000) * 1000)};
  int ready = ppoll(fds, n, limit == NO_LIMIT ? nullptr : &ts, nullptr);
  if (ready < 0 && errno != EINTR) ready = 0;
  if (con_slot >= 0 && ready > 0 && (fds[con_slot].revents & (POLLIN | POLLHUP | POLLERR))) console::on_readable();
  if (wake_slot >= 0 && ready > 0 && fds[wake_slot].revents) platform_woken();
  if (ready > 0 && error_slot >= 0 && fds[error_slot].revents) line::service_errors();
  if (ready > 0 && line_slot >= 0 && fds[line_slot].revents) line::service();
  if (line::timeout_ms() == 0) line::service();
  show_line_notice();
  if (console::pending_timeout_ms() == 0) console::on_timeout();
  flush_console(false);
  last_device_poll = now_us();
  platform_poll_forced_exit();
}

// Status calls look at the devices at most this often; waits always do.
constexpr long long STATUS_POLL_US = 200;

// While received bytes wait the program is busy taking them, and the
// clock is read only at every STATUS_SKIP-th status call; with none
// waiting at every STATUS_SKIP_EMPTY-th (a program showing what it took
// asks after each byte, and the clock costs more than the rest).
constexpr unsigned STATUS_SKIP = 64;
constexpr unsigned STATUS_SKIP_EMPTY = 32;

void poll_for_status() {
  static unsigned skipped = 0;
  if (++skipped < (queue_empty() ? STATUS_SKIP_EMPTY : STATUS_SKIP)) return;
  skipped = 0;
  if (now_us() - last_device_poll < STATUS_POLL_US) return;
  // What was sent goes out before looking for an answer to it; between
  // looks, bytes sent gather into one write.
  line::flush();
  poll_devices(0);
}

void flush_outputs(bool now = false) {
  line::flush();
  flush_console(now);
  printer_flush();
}

// What ends a wait early.
constexpr int WAKE_LINE = 1;
constexpr int WAKE_KEY = 2;

bool input_waiting(int wake) {
  return ((wake & WAKE_LINE) && !queue_empty()) || ((wake & WAKE_KEY) && console::key_waiting());
}

// While the program expects more bytes than are queued and they come at a
// known rate: how long to leave the line unlooked at (three quarters of
// the time the rest should take, at most EXPECT_NAP_MAX_US), or 0.
constexpr long long EXPECT_NAP_MAX_US = 50000;
constexpr long long EXPECT_NAP_MIN_US = 1000;

long long expect_nap(long long now) {
  long missing = expecting() && expect_end > receive_ring.tail ? static_cast<long>(expect_end - receive_ring.tail) : 0;
  long long elapsed = now - expect_since;
  if (missing <= 0 || expect_arrived < 64 || elapsed < 1000) return 0;
  long long rest = static_cast<long long>(static_cast<double>(missing) * elapsed / expect_arrived);
  long long nap = rest * 3 / 4;
  if (nap > EXPECT_NAP_MAX_US) nap = EXPECT_NAP_MAX_US;
  return nap < EXPECT_NAP_MIN_US ? 0 : nap;
}

// A held wait: the longest look while the line cannot yet say how long it
// must stay quiet.
constexpr long long HELD_LOOK_MAX_US = 50000;

long wait_scaled(long microseconds, int wake, bool held = false) {
  flush_outputs();
  long long start = now_us();
  long long deadline = start + static_cast<long long>(microseconds * clock_factor);
  long long quiet_since = -1;
  long long look = 1000;
  bool napped = false;
  for (;;) {
    if (wake && input_waiting(wake)) break;
    long long now = now_us();
    long long left = deadline - now;
    if (left <= 0) break;
    if (held && queue_empty()) {
      // The sender is held: once the line has stayed quiet as long as its
      // kind needs (after a program on it has read our XOFF), nothing more
      // will arrive.
      long long settle = line::held_quiet_us();
      if (settle < 0) {
        quiet_since = -1;
      } else if (quiet_since < 0) {
        quiet_since = now;
      } else if (now - quiet_since >= settle) {
        return microseconds;
      }
      long long step = quiet_since < 0 ? look : settle - (now - quiet_since);
      look = look * 2 > HELD_LOOK_MAX_US ? HELD_LOOK_MAX_US : look * 2;
      poll_devices(step < left ? step : left);
      continue;
    }
    // A nap leaves the line alone; the look after it takes what came.
    long long nap = (wake & WAKE_LINE) && !napped ? expect_nap(now) : 0;
    napped = nap > 0;
    if (napped) {
      poll_devices(nap < left ? nap : left, false);  // keys still wake it
      continue;
    }
    poll_devices(left);
    if (!wake) flush_outputs();
  }
  long long passed = now_us() - start;
  if (clock_factor <= 0) return microseconds;
  long result = static_cast<long>(passed / clock_factor);
  return result > 0 ? result : 1;
}

void settle_nuls() {
  if (pending_nul_us > 0) {
    long us = pending_nul_us;
    pending_nul_us = 0;
    wait_scaled(us, 0);
  }
}

int bios_aux_in() {
  while (queue_empty()) wait_scaled(1000000, WAKE_LINE);
  return receive_ring.data[receive_ring.head++ & receive_ring.mask];
}

uint16_t bios_aux_status(uint8_t function, uint8_t sub, uint8_t* data) {
  if (function == 2 && sub == 0) {
    if (queue_empty()) poll_for_status();
    if (data) *data = queued() > 255 ? 255 : static_cast<uint8_t>(queued());
    return (queue_empty() ? 0 : STATUS_READY) | (line::gone() ? STATUS_LINE_GONE : 0);
  }
  if (function == 2 && sub == 1) {
    if (data) line::read_config(data);
    return 0;
  }
  if (function == 3 && sub == 0) {
    if (data) line::config_changed(data);
    return 0;
  }
  if (function == 3 && sub == 2) {
    expect_end = receive_ring.head + (data ? data[0] | data[1] << 8 : 0);
    // The bytes already queued count as just come: the rate is rather
    // guessed high, so a nap ends before the rest is here, not after.
    expect_since = now_us();
    expect_arrived = queued();
    return 0;
  }
  if (function == 3 && sub == 1) {
    // What the devices held at the last look (at most STATUS_POLL_US ago)
    // counts as received; later bytes count as after the discard.
    poll_for_status();
    receive_ring.head = receive_ring.tail;
    return 0;
  }
  return 0;
}

void bios_con_out(uint8_t byte) {
  if (byte == 0) {
    pending_nul_us += NUL_US;
    if (pending_nul_us >= 5000) settle_nuls();
    return;
  }
  settle_nuls();
  console::write(&byte, 1);
}

// Sleeps until a key waits (or input ends); the line and the timers of
// both devices are served meanwhile, and only they wake it.
int bios_con_in() {
  while (!console::key_waiting()) {
    if (console::at_end()) return 0x1B;  // no more keys: answer as Escape
    flush_outputs(true);
    poll_devices(NO_LIMIT);
  }
  return console::next_key();
}

uint16_t bios_con_status(uint8_t function, uint8_t sub, uint8_t*) {
  if (function == 2 && sub == 0) {
    if (!console::key_waiting()) poll_for_status();
    return console::key_waiting() ? STATUS_READY : 0;
  }
  return 0;
}

void bios_lst_out(uint8_t byte) { printer_put(byte); }

uint16_t bios_lst_status(uint8_t function, uint8_t sub, uint8_t*) {
  if (function == 2 && sub == 0) return printer_ready() ? PRINTER_READY : 0;
  return 0;
}

long bios_wait(long microseconds, int wake_on_input) {
  settle_nuls();
  int base = wake_on_input & ~WAKE_HELD;
  int wake = base == WAKE_KEYS ? WAKE_KEY : base ? WAKE_LINE | WAKE_KEY : 0;
  return wait_scaled(microseconds, wake, wake != 0 && (wake_on_input & WAKE_HELD));
}

uint8_t bios_port_in(uint8_t port) {
  if (port >= PORT_DATA && port <= PORT_COMMAND) return line::port_read(port);
  return 0xFF;
}

void bios_port_out(uint8_t port, uint8_t value) {
  if (port >= PORT_DATA && port <= PORT_COMMAND) {
    line::port_write(port, value);
    show_line_notice();
  }
}

void bios_pixel(int x, int y, int colour) { console::plot(x, y, (colour & 7) != 0); }

}  // namespace

void aux_receive(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  ring_put(bytes, count);
  if (expecting()) expect_arrived += count;
}
size_t aux_room() { return queued() >= RECEIVE_QUEUE_LIMIT ? 0 : RECEIVE_QUEUE_LIMIT - queued(); }
size_t aux_queued() { return queued(); }

void platform_flush_outputs() {
  settle_nuls();
  flush_outputs(true);
}

namespace {

// The platform's devices go into the entry points before main; tests put
// scripted ones over them. Bytes sent go straight to the line's transmit
// buffer.
bool install_devices() {
  device_vectors = {line::put,   bios_aux_in,     bios_aux_status, bios_con_out,
                    bios_con_in, bios_con_status, bios_lst_out,    bios_lst_status};
  device_wait = bios_wait;
  aux_block_output = {line::put, line::put_block};
  port_in_entry = bios_port_in;
  port_out_entry = bios_port_out;
  pixel_entry = bios_pixel;
  return true;
}
[[maybe_unused]] const bool devices_installed = install_devices();

}  // namespace
