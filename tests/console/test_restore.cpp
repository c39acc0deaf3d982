// The user's terminal is given back on every exit: normal, crash, signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/devices.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// Exit and Crash are carried out by the child after a key; for Term and Hangup the parent sends
// the signal.
enum class End { Exit, Crash, Term, Hangup };

// The fixed size of 30 rows matters: the scroll region that run looks for depends on it.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// Monotonic, so setting the system clock cannot shorten or stretch a deadline.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads the master until text appears (or 5 s pass, on failure only).
bool read_until(int fd, std::string& seen, const std::string& text) {
  long long end = now_ms() + 5000;
  // Text already in seen counts, so a marker read along with earlier output is found without
  // another read.
  while (seen.find(text) == std::string::npos) {
    long long left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides when to give
    // up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs in the forked process and must not return into the test runner, so each path ends in an
// exec, an exit or a signal.
[[noreturn]] void child(int slave, int master, End end, const char* binary) {
  ::close(master);
  // Only a session leader without a controlling terminal can take one with TIOCSCTTY.
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  if (slave > 2) ::close(slave);
  if (binary) {
    execl(binary, binary, "--line=loopback", "--console=ansi", static_cast<char*>(nullptr));
    _exit(126);
  }
  char arg0[] = "test", line[] = "--line=loopback", con[] = "--console=ansi";
  char* argv[] = {arg0, line, con, nullptr};
  ProgramInfo info{"test", "0", "console restore test"};
  // No save routine is registered, so SIGTERM or SIGHUP ends the child straight from the handler,
  // even while it is blocked in the read below.
  platform_start(3, argv, info);
  con_puts("\x1b" "EREADY");
  console::flush();
  con_puts("PENDING");  // buffered when the end comes
  char c;
  if (read(0, &c, 1) != 1) _exit(3);
  if (end == End::Crash) raise(SIGSEGV);
  if (end == End::Exit) platform_exit(0);
  pause();
  _exit(4);
}

// Waits for the ready text before acting, so the child's handlers and terminal settings are in
// place. A signal_sent of 0 means a key is typed instead.
void run(End end, int signal_sent, const char* binary, const char* ready) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child(pty.slave, pty.master, end, binary);

  std::string seen;
  bool got_ready = read_until(pty.master, seen, ready);
  // Taken while the child waits, to prove that the settings really changed; otherwise the
  // comparison at the end would show nothing.
  termios during;
  tcgetattr(pty.slave, &during);
  if (got_ready) {
    if (signal_sent)
      kill(pid, signal_sent);
    else
      ASSERT_EQ(write(pty.master, "k", 1), 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(got_ready) << seen;
  // The region set at start (30 rows: 24 lines and the 25th), then reset.
  EXPECT_NE(seen.find("\x1b" "7\x1b[1;24r\x1b" "8"), std::string::npos);
  EXPECT_TRUE(read_until(pty.master, seen, "\x1b[r")) << seen;
  EXPECT_NE(seen.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(seen.find("\x1b[?25h"), std::string::npos);
  if (!binary) {
    EXPECT_NE(seen.find("\x1b[H\x1b[24MREADY"), std::string::npos) << seen;
    // PENDING must come out before the region is reset. If it is missing, find gives npos, the
    // largest value, and the test fails too.
    EXPECT_LT(seen.find("PENDING"), seen.find("\x1b[r"));
  }

  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(during.c_oflag & OPOST);
  termios after;
  // The parent kept its own slave descriptor open, so the settings can still be read after the
  // child has gone.
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);

  switch (end) {
    case End::Exit: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status; break;
    case End::Crash: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status; break;
    // Term and Hangup end by exit code, not by the signal itself: 143 for SIGTERM, 129 for SIGHUP.
    default: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_sent) << status; break;
  }
}

TEST(Restore, NormalExit) { run(End::Exit, 0, nullptr, "READY"); }
TEST(Restore, Crash) { run(End::Crash, 0, nullptr, "READY"); }
TEST(Restore, Terminate) { run(End::Term, SIGTERM, nullptr, "READY"); }
TEST(Restore, HangUp) { run(End::Hangup, SIGHUP, nullptr, "READY"); }

// The built program, killed at its prompt.
TEST(Restore, ProgramKilledAtItsPrompt) {
  if (access(KIV_BINARY, X_OK) != 0) GTEST_SKIP() << "no " << KIV_BINARY;
  // The program prints its own text, so the READY and PENDING checks are left out; the terminal
  // settings and exit code 143 are still tested.
  run(End::Term, SIGTERM, KIV_BINARY, ">>>");
}

}  // namespace
