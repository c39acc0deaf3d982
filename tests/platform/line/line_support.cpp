/*
 * Drives the platform line a byte at a time through the modem calls and plays the far end over
 * plain sockets. The receive and read loops fix one deadline at entry, so a timeout gives a short
 * result rather than an error. While no byte is ready, the line-side loops pass the time in
 * device_wait; the socket side blocks in poll.
 */
#include "tests/platform/line/line_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/clock.h"
#include "tests/support/loopback.h"

OpenLine::OpenLine(const std::string& spec) {
  rc = line::open(spec, error);
  modem_flush();
}
// Closes whether or not the open succeeded, as rc is not looked at.
OpenLine::~OpenLine() { line::close(); }

void send_text(const std::string& bytes) {
  for (unsigned char c : bytes) modem_out(c);
}

std::string receive(size_t count, int ms) {
  std::string got;
  long long end = now_ms() + ms;
  while (got.size() < count && now_ms() < end) {
    if (modem_ready())
      got.push_back(static_cast<char>(modem_in()));
    else
      device_wait(20000, 1);
  }
  return got;
}

std::string receive_until(const std::string& text, int ms) {
  std::string got;
  long long end = now_ms() + ms;
  // Taking one byte per pass ends the result exactly at text; what follows stays for the next
  // receive.
  while (got.find(text) == std::string::npos && now_ms() < end) {
    if (modem_ready())
      got.push_back(static_cast<char>(modem_in()));
    else
      device_wait(20000, 1);
  }
  return got;
}

void idle(int ms) {
  long long end = now_ms() + ms;
  while (now_ms() < end) device_wait(10000, 0);
}

std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
}

Listener::Listener() { fd = listen_loopback(port, 4); }
Listener::~Listener() {
  if (fd >= 0) close(fd);
}
int Listener::accept_one(int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  // The caller owns this descriptor; the destructor closes just the listening one.
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int closed_port() {
  Listener l;
  int port = l.port;
  return port;  // closed when l goes
}

std::string read_socket(int fd, size_t count, int ms) {
  std::string got;
  long long end = now_ms() + ms;
  while (got.size() < count) {
    // With ms 5000 and first bytes after 3000, the next poll gets at most 2000.
    long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    // Takes whatever is waiting, so the result can exceed count.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void write_socket(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool sees_close(int fd, int ms) {
  long long end = now_ms() + ms;
  for (;;) {
    long long left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    // Data is read and dropped; a read error such as a reset also counts as closed.
    if (n < 0 && errno != EINTR) return true;
  }
}
