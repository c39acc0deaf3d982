/*
 * Opens a pseudo-terminal pair and collects bytes from a descriptor until a text or a deadline is
 * reached.
 */
#include "tests/support/pty_pair.h"

#include <poll.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/clock.h"

PtyPair::PtyPair() {
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
}

PtyPair::~PtyPair() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
}

std::string read_until(int fd, const std::string& text, int ms) {
  std::string got;
  for (long long end = now_ms() + ms; got.find(text) == std::string::npos;) {
    long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll returns to the loop's top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A failed read with no hangup or error flag, such as EAGAIN, is tried again.
    if (n > 0)
      got.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (p.revents & (POLLHUP | POLLERR)))
      break;
  }
  return got;
}
