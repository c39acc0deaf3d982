// The built-in modem's answer mode: a listening socket whose callers ring
// until ATA or the S0 ring count answers them; a caller while the line is
// in use hears the busy text and is closed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/line.h"
#include "platform/line_modem.h"

namespace line {

std::string listen_spec;

namespace {

Modem& M = modem;

constexpr double RING_CYCLE_US = 3e6;  // one RING every 3 s
constexpr long long LOOK_US = 250000;  // how often a call in progress looks for callers
const char BUSY_TEXT[] = "BUSY: the line is in use, call again later\r\n";

struct Answer {
  int listen_fd = -1;
  int caller_fd = -1;  // ringing, not yet answered
  long long next_ring_at = 0;
  long long look_at = 0;  // while the listening socket is not polled
};
Answer A;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A call is up, waits behind the escape, or is being dialled.
bool calling() { return M.state != ModemState::Command || M.held || link_up(); }
bool in_use() { return A.caller_fd >= 0 || calling(); }

void busy(int fd) {
  // One short write to a fresh socket: the kernel takes it whole.
  ssize_t sent = send(fd, BUSY_TEXT, sizeof BUSY_TEXT - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
  shutdown(fd, SHUT_WR);
  ::close(fd);
  the_line.notice = "a second caller was told the line is busy";
}

// The ringing caller hung up before the answer (nothing left to read).
bool caller_gone() {
  char byte;
  ssize_t n = recv(A.caller_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void ring(long long now) {
  if (calling()) {  // we dialled out meanwhile
    busy(A.caller_fd);
    A.caller_fd = -1;
  }
  if (A.caller_fd >= 0 && caller_gone()) close_fd(A.caller_fd);
  if (A.caller_fd < 0) {
    M.s[S_RING_COUNT] = 0;
    return;
  }
  say(RESULT_RING);
  if (M.s[S_RING_COUNT] < 255) M.s[S_RING_COUNT]++;
  A.next_ring_at = now + scaled_us(RING_CYCLE_US);
  if (M.s[S_ANSWER_RINGS] > 0 && M.s[S_RING_COUNT] >= M.s[S_ANSWER_RINGS] && M.dtr) answer_call();
}

void take_callers(long long now) {
  for (;;) {
    int fd = accept4(A.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (in_use()) {
      busy(fd);
      continue;
    }
    A.caller_fd = fd;
    M.s[S_RING_COUNT] = 0;
    ring(now);
  }
}

}  // namespace

int answer_open(std::string& error) {
  answer_close();
  if (listen_spec.empty()) return 0;
  std::string host, port;
  split_host_port(listen_spec, host, port);
  if (port.empty()) {
    port = host;
    host = "127.0.0.1";
  }
  if (host.empty()) host = "127.0.0.1";
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    error = "--listen: want [ADDRESS:]PORT, not " + listen_spec;
    return -1;
  }
  std::vector<Address> addresses;
  if (resolve(host, port, addresses, error) < 0) {
    error = "--listen: " + error;
    return -1;
  }
  const Address& a = addresses.front();
  int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(a.bytes), a.length) < 0 || listen(fd, 4) < 0) {
    error = "--listen: cannot listen on " + listen_spec + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  A.listen_fd = fd;
  return 0;
}

void answer_close() {
  close_fd(A.caller_fd);
  close_fd(A.listen_fd);
}

void answer_service() {
  if (A.listen_fd < 0) return;
  long long now = now_us();
  A.look_at = now + LOOK_US;
  take_callers(now);
  if (A.caller_fd >= 0 && now >= A.next_ring_at) ring(now);
}

int answer_timeout_ms() {
  if (A.listen_fd < 0) return -1;
  long long at = -1;
  if (A.caller_fd >= 0) at = A.next_ring_at;
  // While the line is in use the listening socket is not polled: look.
  if ((link_up() || M.state == ModemState::Dialing) && (at < 0 || A.look_at < at)) at = A.look_at;
  if (at < 0) return -1;
  long long left = at - now_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

int answer_fd() { return A.listen_fd; }

void modem_set_listen(const std::string& spec) { listen_spec = spec; }

bool answer_call() {
  if (A.caller_fd < 0) return false;
  int fd = A.caller_fd;
  A.caller_fd = -1;
  M.s[S_RING_COUNT] = 0;
  on_hook();
  M.carrier_lost = false;
  link_attach_socket(fd, false, true);  // telnet when the caller negotiates
  if (!link_up()) {
    say(RESULT_NO_CARRIER);
    return true;
  }
  go_online();
  say_connect();
  return true;
}

}  // namespace line
