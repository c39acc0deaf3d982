// The serial line's core: the record of the open line, opening and closing
// it by kind, reading into the receive queue and writing what is sent.
#include "platform/line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/line_parts.h"
#include "platform/line_rates.h"
#include "platform/platform.h"

namespace line {

Line the_line;

namespace {

Line& L = the_line;
Link& link = the_line.link;

bool never() { return false; }

const Kind* const kinds[] = {&modem_kind,  &loopback_kind, &serial_kind, &tcp_kind,
                             &telnet_kind, &exec_kind,     &pipe_kind};

// The peer went away (end of file, an error): a lost carrier.
void lost() {
  drop_link(true);
  if (L.kind->lost)
    L.kind->lost();
  else if (L.notice.empty())
    L.notice = "the line was hung up";
}

// Reads what is readable and fits in room() bytes (the receive queue's
// room, unless a sender is held); false when the link ended.
bool read_input(size_t (*room)() = aux_room) {
  uint8_t buffer[RECEIVE_QUEUE_LIMIT];
  for (int round = 0; round < 16 && link.fd >= 0; round++) {
    size_t want = room();
    if (want == 0) return true;
    if (want > sizeof buffer) want = sizeof buffer;
    ssize_t n = read(link.fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      release_held();
      lost();
      return false;
    }
    link.received_total += static_cast<uint64_t>(n);
    take_received(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) return true;
  }
  return link.fd >= 0;
}

bool write_held() { return L.kind->write_held && L.kind->write_held(); }

// How long a held write is left before it is looked at again.
constexpr long long HELD_LOOK_US = 50;

// One write; bytes written, 0 when the peer is full or the write is held,
// -1 when the peer is gone.
ssize_t write_some() {
  if (write_held()) return 0;
  for (;;) {
    size_t left = link.tx.size() - link.tx_done;
    const uint8_t* from = link.tx.data() + link.tx_done;
    ssize_t n = link.socket ? send(link.fd, from, left, MSG_NOSIGNAL) : write(link.fd, from, left);
    if (n >= 0) {
      link.tx_done += static_cast<size_t>(n);
      link.sent_total += static_cast<uint64_t>(n);
      if (n > 0) link.tx_stalled = false;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    lost();
    return -1;
  }
}

size_t tx_left() { return link.tx.size() - link.tx_done; }

void tx_settle() {
  if (link.tx_done >= link.tx.size()) {
    link.tx.clear();
    link.tx_done = 0;
  } else if (link.tx_done >= TRANSMIT_QUEUE_LIMIT) {
    link.tx.erase(link.tx.begin(), link.tx.begin() + static_cast<long>(link.tx_done));
    link.tx_done = 0;
  }
}

bool tx_pending() { return link.fd >= 0 && link.tx_done < link.tx.size(); }

// Reads and drops what the peer sends, so that it is not held up
// writing while we wait on it; false when it closed.
bool discard_input() {
  uint8_t scratch[4096];
  for (int round = 0; round < 16; round++) {
    ssize_t n = read(link.fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
  }
  return true;
}

int ms_until(long long at, long long now) { return at <= now ? 0 : static_cast<int>((at - now + 999) / 1000); }

// Past the receive queue's limit a held sender still reads while the peer
// has sent us no more than it took from us, a queue's worth and this many
// bytes besides: a peer that answers what it reads (an echo) is never left
// waiting on us while we wait on it, whatever its buffers hold; a peer
// that only sends is left to the kernel's buffers once the queue is full.
constexpr size_t HELD_RECEIVE_ALLOWANCE = RECEIVE_QUEUE_LIMIT;

size_t held_room() {
  size_t room = aux_room();
  if (room > 0) return room;
  uint64_t budget = link.sent_total + RECEIVE_QUEUE_LIMIT + HELD_RECEIVE_ALLOWANCE;
  return budget > link.received_total ? static_cast<size_t>(budget - link.received_total) : 0;
}

// The transmit queue is full: the sender waits, as a program waits on a
// serial controller whose transmitter is busy, until the peer has taken
// some of it; nothing is dropped. Meanwhile what the peer sends still
// comes in (held_room), a program's standard error is read, and a forced
// end may run.
void hold_sender() {
  bool watch_wake = true;
  while (tx_pending() && tx_left() >= TRANSMIT_QUEUE_LIMIT) {
    ssize_t n = write_some();
    if (n < 0) break;
    if (n > 0) continue;
    if (write_held()) {
      sleep_us(HELD_LOOK_US);
      continue;
    }
    pollfd fds[3];
    int count = 0;
    bool room = held_room() > 0;
    fds[count++] = {link.fd, static_cast<short>(POLLOUT | (room ? POLLIN : 0)), 0};
    int error_slot = -1, wake_slot = -1;
    if (error_poll_fd() >= 0) {
      error_slot = count;
      fds[count++] = {error_poll_fd(), POLLIN, 0};
    }
    if (watch_wake && platform_wake_fd() >= 0) {
      wake_slot = count;
      fds[count++] = {platform_wake_fd(), POLLIN, 0};
    }
    if (poll(fds, static_cast<nfds_t>(count), 1000) < 0 && errno != EINTR) break;
    if (error_slot >= 0 && fds[error_slot].revents) service_errors();
    if (wake_slot >= 0 && fds[wake_slot].revents) {
      platform_poll_forced_exit();  // returns only while one already runs
      watch_wake = false;
    }
    short seen = fds[0].revents;
    if (room && (seen & (POLLIN | POLLHUP | POLLERR))) {
      if (!read_input(held_room)) break;
    } else if (seen & (POLLHUP | POLLERR)) {
      sleep_us(10000);  // the write that follows tells whether it is gone
    }
  }
  tx_settle();
}

}  // namespace

const Kind no_line = {.prefix = "", .whole = true, .open = nullptr, .gone = never};

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_us(long long us) {
  if (us <= 0) return;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  nanosleep(&ts, nullptr);
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

unsigned current_rate() { return LINE_RATES[L.controller.mode2 & 0x0F]; }

bool link_up() { return link.fd >= 0; }

void link_send(uint8_t byte) {
  if (link.fd < 0) return;
  // Once we have spoken, what arrives answers us (an XMODEM block, say):
  // a telnet server would have negotiated before that.
  if (link.probe_left) {
    release_held();
    link.probe_left = 0;
  }
  if (link.telnet)
    telnet_send(link.tn, byte, link.tx);
  else
    link.tx.push_back(byte);
}

void drop_link(bool ended_itself) {
  if (link.fd >= 0 && link.fd != L.serial.fd) ::close(link.fd);
  link = Link{};
  if (L.kind->dropped) L.kind->dropped(ended_itself);
}

// Writes all pending bytes; while the peer is full, keeps reading its
// output so neither side waits on the other. A peer that takes nothing
// for two seconds is not waited for again until it takes something
// (service() keeps trying); nothing is dropped.
void flush_blocking() {
  long long stalled_since = now_us();
  while (tx_pending()) {
    ssize_t n = write_some();
    if (n < 0) break;
    if (n > 0) {
      stalled_since = now_us();
      continue;
    }
    if (write_held()) {
      sleep_us(HELD_LOOK_US);
      stalled_since = now_us();
      continue;
    }
    if (link.tx_stalled) break;
    // The peer waits for us to take its bytes, and the queue is full:
    // the program must read first.
    if (aux_room() == 0) break;
    if (now_us() - stalled_since > static_cast<long long>(2000000 * clock_factor) + 20000) {
      link.tx_stalled = true;
      break;
    }
    pollfd p{link.fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_input();
  }
  tx_settle();
}

bool drain_pending(long long deadline) {
  if (link.fd < 0) return false;
  while (tx_pending() && now_us() < deadline) {
    ssize_t n = write_some();
    if (n < 0) return false;  // gone meanwhile
    if (n > 0) continue;
    if (write_held()) {
      sleep_us(HELD_LOOK_US);
      continue;
    }
    pollfd p{link.fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLIN | POLLHUP)) && !discard_input()) break;
  }
  return link.fd >= 0;
}

constexpr long long DRAIN_GRACE_US = 300000;  // for a peer that took everything

void drain_wait(long long deadline, int (*settled)(bool closed)) {
  long long quiet_since = -1;  // when the peer had taken all we sent
  bool closed = false;         // it closed its sending side
  while (now_us() < deadline) {
    int state = settled(closed);
    if (state < 0) break;
    bool quiet = state > 0;
    if (quiet && quiet_since < 0) quiet_since = now_us();
    if (!quiet) quiet_since = -1;
    if (quiet_since >= 0 && now_us() - quiet_since >= DRAIN_GRACE_US) break;
    if (closed) {
      sleep_us(10000);  // nothing more to read: a pty shows its end as an error
      continue;
    }
    pollfd p{link.fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) && !discard_input()) closed = true;
  }
}

int open(const std::string& spec, std::string& error) {
  close();
  L = Line{};
  bool known = false;
  for (const Kind* kind : kinds) {
    size_t length = strlen(kind->prefix);
    if (kind->whole ? spec != kind->prefix : spec.compare(0, length, kind->prefix) != 0) continue;
    known = true;
    L.kind = kind;
    if (kind->open(spec.substr(length), error) < 0) L.kind = &no_line;
    break;
  }
  if (!known) error = "unknown --line: " + spec + " (want modem, /dev/..., tcp:, telnet:, exec:, pipe: or loopback)";
  L.controller.config[AUX_RATE] = L.controller.mode2 & 0x0F;
  L.controller.config[AUX_FORMAT] = L.controller.mode1 & 0xFC;
  return L.kind != &no_line ? 0 : -1;
}

void close() {
  if (L.kind->drain) L.kind->drain();
  drop_link();
  restore_now();
  if (L.kind->release) L.kind->release();
  L.kind = &no_line;
  if (!L.refusal.empty()) fprintf(stderr, "%s\n", L.refusal.c_str());  // the screen is ours again
  L.refusal.clear();
}

void restore_now() {
  if (L.kind->restore) L.kind->restore();
}

bool gone() { return L.kind->gone ? L.kind->gone() : !link_up(); }

int fd() {
  if (L.kind->idle_fd && link.fd < 0) return L.kind->idle_fd();
  return aux_room() > 0 ? link.fd : -1;
}

int timeout_ms() {
  int ms = -1;
  long long now = now_us();
  if (tx_pending()) {
    if (link.retry_at == 0) link.retry_at = now + 10000;
    ms = ms_until(link.retry_at, now);
  }
  if (!link.probe_held.empty()) {
    int held_ms = ms_until(link.probe_held_until, now);
    if (ms < 0 || held_ms < ms) ms = held_ms;
  }
  if (L.kind->timeout_ms) {
    int m = L.kind->timeout_ms();
    if (m >= 0 && (ms < 0 || m < ms)) ms = m;
  }
  return ms;
}

void write_now() {
  if (!tx_pending()) return;
  write_some();
  tx_settle();
}

void service() {
  if (link.fd >= 0) read_input();
  if (!link.probe_held.empty() && now_us() >= link.probe_held_until) release_held();
  link.retry_at = 0;
  write_now();
  if (L.kind->service) L.kind->service();
}

void put(uint8_t byte) {
  if (L.kind->put)
    L.kind->put(byte);
  else
    link_send(byte);
  if (!tx_pending()) return;
  if (tx_left() > link.tx_most) link.tx_most = tx_left();
  if (tx_left() >= TRANSMIT_QUEUE_LIMIT) hold_sender();
}

void put_block(const uint8_t* bytes, size_t count) {
  // Bytes that the backend or the telnet codec looks at one by one, and
  // the first bytes sent (they end the telnet probe), go through put.
  if (L.kind->put || link.telnet || link.probe_left) {
    for (size_t i = 0; i < count; i++) put(bytes[i]);
    return;
  }
  // As put holds the sender whenever a byte fills the queue, so does this.
  while (count > 0 && link.fd >= 0) {
    size_t left = tx_left();
    size_t room = left < TRANSMIT_QUEUE_LIMIT ? TRANSMIT_QUEUE_LIMIT - left : 1;
    size_t n = count < room ? count : room;
    link.tx.insert(link.tx.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    if (tx_left() > link.tx_most) link.tx_most = tx_left();
    if (tx_left() >= TRANSMIT_QUEUE_LIMIT) hold_sender();
  }
}

void flush() {
  if (tx_pending()) flush_blocking();
}

bool peer_took_all() {
  if (!L.kind->took_all) return false;
  return L.kind->took_all();
}

const std::string& last_notice() { return L.notice; }

}  // namespace line
