// The built-in modem's calls: dialing HOST[:PORT] over tcp or telnet on a
// socket link, online state, the "+++" escape with guard times, hang-up.
#include "platform/line_modem.h"

#include <unistd.h>

#include <cerrno>

#include "platform/line.h"
#include "platform/platform.h"

namespace line {

// Carries one call at a time through the three modem states kept in the shared record. Bytes from
// the program enter through modem_put, which sends them to the remote or the command parser, or
// lets them abort a dial. dial() only starts a connection; modem_service finishes it later, and
// connected() hands the socket to the link. modem_timeout_ms and modem_fd say when that service is
// due. A new call passes through on_hook first, so no earlier socket or held call survives into
// it.
Modem modem;
std::string dial_resolved;

namespace {

Modem& M = modem;

constexpr double UNMAPPED_RING_US = 3e6;  // a number nobody answers rings this long

// S12 counts fiftieths of a second, 20000 us each: the default 50 gives 1000000 us, one second,
// before scaling.
long long guard_us() { return scaled_us(M.s[S_GUARD] * 20000.0); }

void stop_dialing() {
  if (M.dial_fd >= 0) ::close(M.dial_fd);
  M.dial_fd = -1;
  M.dial_addresses.clear();
  M.dial_next = 0;
}

// Tries the next address; false when none is left.
bool dial_next_address() {
  while (M.dial_next < M.dial_addresses.size()) {
    M.dial_fd = connect_start(M.dial_addresses[M.dial_next++]);
    if (M.dial_fd >= 0) return true;
  }
  return false;
}

void dial_failed(int error) {
  on_hook();
  say(error == ETIMEDOUT ? RESULT_NO_ANSWER : RESULT_NO_CARRIER);
}

void connected() {
  int fd = M.dial_fd;
  // The link takes the socket over here; were dial_fd still set, the next on_hook would close the
  // descriptor in stop_dialing although the link holds it.
  M.dial_fd = -1;
  M.dial_addresses.clear();
  link_attach_socket(fd, M.dial_telnet, !M.dial_explicit);
  if (!link_up()) {  // reset at once, before our telnet offers went out
    dial_failed(ECONNRESET);
    return;
  }
  if (M.dial_stays) {  // ATD...;: the call waits behind the command state
    M.state = ModemState::Command;
    M.held = true;
    M.reader = 0;
    say(RESULT_OK);
    return;
  }
  go_online();
  say_connect();
}

// A call that was up ends: NO CARRIER, and the line is gone until the
// next dial.
void carrier_ended(bool was_up) {
  if (!was_up) return;
  M.carrier_lost = true;
  say(RESULT_NO_CARRIER);
}

// "+++" followed by a guard time of silence: back to command state.
bool escape_due(long long now) {
  if (M.state != ModemState::Online || M.plus_count != 3 || now - M.plus_us < guard_us()) return false;
  M.state = ModemState::Command;
  M.held = true;
  M.plus_count = 0;
  M.reader = 0;
  say(RESULT_OK);
  return true;
}

void online_byte(uint8_t byte) {
  long long now = now_us();
  long long guard = guard_us();
  uint8_t escape = M.s[S_ESCAPE];
  if (byte == escape && escape < 128) {
    // With a one-second guard the first escape character counts only after a second without
    // transmission, and the second and third only within a second of the one before. A fourth in
    // quick succession resets the count to 0, so ++++ stays plain data.
    if (M.plus_count > 0 && M.plus_count < 3 && now - M.plus_us < guard)
      M.plus_count++;
    else if (now - M.last_tx_us >= guard)
      M.plus_count = 1;
    else
      M.plus_count = 0;
    M.plus_us = now;
  } else {
    M.plus_count = 0;
  }
  M.last_tx_us = now;
  link_send(byte);
}

int modem_open(const std::string&, std::string& error) {
  on_hook();
  // The hang-up comes first because this assignment overwrites dial_fd without closing it; the
  // defaults come after because it zeroes the S-registers.
  M = Modem{};
  modem_defaults();
  return answer_open(error);
}

void modem_put(uint8_t byte) {
  if (!M.dtr) return;
  escape_due(now_us());  // the guard time may have ended unserviced
  switch (M.state) {
    case ModemState::Online:
      online_byte(byte);
      break;
    case ModemState::Dialing:  // a key aborts the dial
      on_hook();
      say(RESULT_NO_CARRIER);
      break;
    case ModemState::Command:
      command_byte(byte);
      break;
  }
}

void modem_remote(const uint8_t* bytes, size_t count) {
  if (M.state == ModemState::Online) aux_receive(bytes, count);
}

void modem_lost() {
  bool was_up = M.state == ModemState::Online || M.held;
  stop_dialing();
  M.held = false;
  M.plus_count = 0;
  M.state = ModemState::Command;
  carrier_ended(was_up);
}

void modem_service() {
  long long now = now_us();
  escape_due(now);
  answer_service();
  if (M.state != ModemState::Dialing) return;
  if (M.dial_fd < 0 && !M.dial_addresses.empty()) {
    if (now < M.dial_begin_at) return;  // the comma pauses
    if (!dial_next_address()) {
      dial_failed(errno);
      return;
    }
  }
  // No socket and no address to try means a number nobody answers: it rings until the deadline,
  // then loses the carrier.
  if (M.dial_fd < 0) {
    if (now >= M.dial_deadline) {
      on_hook();
      say(RESULT_NO_CARRIER);
    }
    return;
  }
  M.dial_check_at = 0;
  int r = connect_check(M.dial_fd);
  if (r == 1) {
    connected();
  } else if (r < 0) {
    // Saved first, since close may change errno and dial_failed needs it to tell NO ANSWER from NO
    // CARRIER.
    int error = errno;
    ::close(M.dial_fd);
    M.dial_fd = -1;
    if (!dial_next_address()) dial_failed(error);
  } else if (now >= M.dial_deadline) {
    dial_failed(ETIMEDOUT);
  }
}

int modem_timeout_ms() {
  long long now = now_us();
  long long at = -1;
  if (M.state == ModemState::Online && M.plus_count == 3) at = M.plus_us + guard_us();
  if (M.state == ModemState::Dialing && M.dial_fd < 0) {
    long long due = M.dial_addresses.empty() ? M.dial_deadline : M.dial_begin_at;
    if (at < 0 || due < at) at = due;
  } else if (M.state == ModemState::Dialing) {
    // Set once and kept until modem_service clears it, so repeated calls cannot keep pushing the
    // 10 ms check into the future.
    if (M.dial_check_at == 0) M.dial_check_at = now + 10000;
    if (at < 0 || M.dial_check_at < at) at = M.dial_check_at;
  }
  int ms = answer_timeout_ms();
  if (at < 0) return ms;
  long long left = at - now;
  // Rounded up: 1 us left waits 1 ms instead of waking too early.
  int due = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
  return ms >= 0 && ms < due ? ms : due;
}

int modem_fd() { return M.state == ModemState::Dialing ? M.dial_fd : answer_fd(); }

void modem_dtr(bool on) {
  M.dtr = on;
  if (on) return;
  // Read before on_hook clears the state. A dial in progress counts as up here, so dropping DTR
  // during it also reports NO CARRIER.
  bool was_up = M.state != ModemState::Command || M.held;
  on_hook();
  M.reader = 0;
  carrier_ended(was_up);
}

bool modem_carrier() { return M.state == ModemState::Online || M.held; }

bool modem_gone() { return M.carrier_lost; }

void modem_release() { answer_close(); }

}  // namespace

void go_online() {
  M.state = ModemState::Online;
  M.held = false;
  M.plus_count = 0;
  // Going online counts as a transmission, so an escape needs a full guard time after it.
  M.last_tx_us = now_us();
}

long long scaled_us(double microseconds) { return static_cast<long long>(microseconds * clock_factor); }

void on_hook() {
  stop_dialing();
  socket_drain();
  drop_link();
  M.held = false;
  M.plus_count = 0;
  M.state = ModemState::Command;
}

bool resume_online() {
  if (!M.held || !link_up()) return false;
  go_online();
  return true;
}

void dial(const std::string& text) {
  std::string host, port;
  int scheme = 0;
  std::string why;
  int found = dial_target(text, host, port, scheme, why);
  // Checked before on_hook, so an empty dial string leaves a held call intact.
  if (found < 0) {
    say(RESULT_ERROR);
    return;
  }
  on_hook();
  M.carrier_lost = false;
  M.state = ModemState::Dialing;
  long long now = now_us();
  M.dial_deadline = now + scaled_us(M.s[S_CARRIER_WAIT] * 1e6);
  M.dial_check_at = 0;
  M.dial_stays = text.find(';') != std::string::npos;
  if (found == 0) {  // nobody to call: say why, and ring out soon
    the_line.notice = why;
    long long soon = now + scaled_us(UNMAPPED_RING_US);
    if (soon < M.dial_deadline) M.dial_deadline = soon;
    return;
  }
  M.dial_telnet = scheme == 2 || (scheme == 0 && port == "23");
  M.dial_explicit = scheme != 0;
  int commas = 0;
  for (char c : text) commas += c == ',';
  // Two commas with S8 at 2 wait 4 s; the deadline moves by the same 4 s, so the pause does not
  // eat into S7.
  M.dial_begin_at = now + scaled_us(commas * M.s[S_COMMA_PAUSE] * 1e6);
  M.dial_deadline += M.dial_begin_at - now;
  std::string error;
  dial_resolved = host;
  if (resolve(host, port, M.dial_addresses, error) < 0) {
    dial_failed(ECONNREFUSED);
    return;
  }
  // With commas the first attempt is left to modem_service, once dial_begin_at has passed.
  if (commas == 0 && !dial_next_address()) dial_failed(ECONNREFUSED);
}

const Kind modem_kind = {
    .prefix = "modem",
    .whole = true,
    .open = modem_open,
    .put = modem_put,
    .receive = modem_remote,
    .drain = on_hook,
    .lost = modem_lost,
    .release = modem_release,
    .gone = modem_gone,
    .carrier = modem_carrier,
    .dtr = modem_dtr,
    .brk = telnet_link_break,
    .service = modem_service,
    .timeout_ms = modem_timeout_ms,
    .idle_fd = modem_fd,
};

}  // namespace line
