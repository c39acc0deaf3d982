/*
 * Runs a child on its own pseudo-terminal and gathers what it writes. start forks it, wait_for
 * reads master into output, and wait_exit keeps calling wait_for so that the child cannot block on
 * a full terminal while it is finishing. No method trims output, so a search also matches text
 * from before the call.
 */
#include "tests/support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/clock.h"

bool PtySession::start(const std::vector<std::string>& argv, const std::string& directory, int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return false;
  if (pid == 0) {
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("TERM", "xterm", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  // type needs this: with the terminal full, write fails at once and type polls for room.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return true;
}

void PtySession::type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = write(master, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += n;
    } else {
      pollfd p{master, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

void PtySession::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master, TIOCSWINSZ, &ws);
}

bool PtySession::wait_for(const std::string& text, int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  for (;;) {
    // Searching before the deadline check finds text already gathered even with a timeout of 0.
    if (output.find(text) != std::string::npos) return true;
    long long left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    // EAGAIN and EINTR lead to another round; end of file or another error ends the wait after a
    // last search.
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      output.append(buf, n);
    else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return output.find(text) != std::string::npos;
  }
}

int PtySession::wait_exit(int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    wait_for("\x01\x02never", 20);  // keep draining the pty
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // The child is reaped, so its number may be reused; clearing pid keeps kill_now and the
      // destructor from signalling it.
      pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
  }
  return -1;
}

// pid stays set so that wait_exit can still reap the child; SIGKILL (9) then gives 137.
void PtySession::kill_now(int signal) {
  if (pid > 0) kill(pid, signal);
}

PtySession::~PtySession() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (master >= 0) close(master);
}
