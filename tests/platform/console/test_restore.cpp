// The user's terminal is given back on every exit: normal, crash, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/devices.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/platform.h"

namespace {

// Forks children onto a fresh pseudo-terminal, starts the platform in them, ends them in different
// ways and checks from the parent that the terminal settings and the exit status are right. The
// parent reads the master until a ready text shows that raw mode is set, then sends a key or a
// signal, waits for the child and compares the slave's attributes with those taken before the
// fork. It keeps its own slave descriptor open, so the attributes can still be read after the
// child has gone. A last part runs without a terminal and checks writing under a file-size limit.
enum class End { Exit, Crash, Term, Hangup };

// Owns both ends of a pseudo-terminal. Both stay -1 if openpty fails, so callers check master
// before they use the pair.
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

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads the master until text appears (or 5 s pass, on failure only).
bool read_until(int fd, std::string& seen, const std::string& text) {
  // The deadline is fixed once, so output that keeps coming without the text cannot extend the
  // wait. Text already in seen returns true without another read.
  long long end = now_ms() + 5000;
  while (seen.find(text) == std::string::npos) {
    long long left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Written by the child once PENDING is buffered, so that the end comes
// after it whatever the load.
int pending_marker = -1;

// Runs in the forked process and never returns. The read below holds it until run() writes a key
// or a signal arrives.
[[noreturn]] void child(int slave, int master, End end, const char* binary) {
  ::close(master);
  // Only a session leader without a controlling terminal can take one, so setsid has to precede
  // TIOCSCTTY.
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  // If the slave already was 0, 1 or 2, closing it would undo the dup2 calls above.
  if (slave > 2) ::close(slave);
  if (binary) {
    execl(binary, binary, "--line=loopback", "--console=ansi", static_cast<char*>(nullptr));
    // Reached only when execl fails; 126 then shows up as a wrong exit status in run().
    _exit(126);
  }
  char arg0[] = "test", line[] = "--line=loopback", con[] = "--console=ansi";
  char* argv[] = {arg0, line, con, nullptr};
  ProgramInfo info{"test", "0", "console restore test"};
  platform_start(3, argv, info);
  // The literal is split because E is a hex digit and would be taken into the \x1b escape. ESC E
  // comes out as the home and delete-24-lines sequence that run() looks for ahead of READY.
  con_puts(
      "\x1b"
      "EREADY");
  console::flush();
  con_puts("PENDING");  // buffered when the end comes
  if (pending_marker >= 0 && write(pending_marker, "p", 1) != 1) _exit(5);
  char c;
  // The parent sends a lone k with no newline, which a terminal in line mode would hold back. For
  // End::Term and End::Hangup no key is sent and the signal lands while this read blocks.
  if (read(0, &c, 1) != 1) _exit(3);
  if (end == End::Crash) raise(SIGSEGV);
  if (end == End::Exit) platform_exit(0);
  pause();
  _exit(4);
}

// Runs one child to its end and checks what it left behind. With signal_sent 0 a key press sets
// off the ending; with a binary the program itself is started and the checks tied to child()'s own
// texts are skipped.
void run(End end, int signal_sent, const char* binary, const char* ready) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Line mode and echo must be on at first, or finding them off during the run and back afterwards
  // would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  int marker[2];
  ASSERT_EQ(pipe(marker), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(marker[0]);
    pending_marker = marker[1];
    child(pty.slave, pty.master, end, binary);
  }
  ::close(marker[1]);

  std::string seen;
  bool got_ready = read_until(pty.master, seen, ready);
  termios during;
  // Taken after the ready text and before the end is triggered, while the child still holds the
  // terminal.
  tcgetattr(pty.slave, &during);
  if (got_ready && !binary) {
    pollfd p{marker[0], POLLIN, 0};
    char m;
    // READY alone does not show that PENDING is buffered; the byte in the pipe does.
    got_ready = poll(&p, 1, 10000) == 1 && read(marker[0], &m, 1) == 1;
  }
  ::close(marker[0]);
  // A child that never got ready is killed outright, so that waitpid cannot hang; the assertion
  // after it then reports the failure.
  if (!got_ready)
    kill(pid, SIGKILL);
  else if (signal_sent)
    kill(pid, signal_sent);
  else
    EXPECT_EQ(write(pty.master, "k", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(got_ready) << seen;
  // The region set at start (30 rows: 24 lines and the 25th), then reset.
  EXPECT_NE(seen.find("\x1b"
                      "7\x1b[1;24r\x1b"
                      "8"),
            std::string::npos);
  EXPECT_TRUE(read_until(pty.master, seen, "\x1b[r")) << seen;
  EXPECT_NE(seen.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(seen.find("\x1b[?25h"), std::string::npos);
  if (!binary) {
    EXPECT_NE(seen.find("\x1b[H\x1b[24MREADY"), std::string::npos) << seen;
    // Buffered output must be sent before the region is reset. A missing PENDING fails too, since
    // npos is not less than a position.
    EXPECT_LT(seen.find("PENDING"), seen.find("\x1b[r"));
  }

  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(during.c_oflag & OPOST);
  termios after;
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);

  switch (end) {
    case End::Exit:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      break;
    case End::Crash:
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
      break;
    // Both outside signals become an ordinary exit with 128 plus the number: 143 for SIGTERM (15),
    // 129 for SIGHUP (1). A crash above keeps its signal status instead.
    default:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_sent) << status;
      break;
  }
}

TEST(Restore, NormalExit) { run(End::Exit, 0, nullptr, "READY"); }
TEST(Restore, Crash) { run(End::Crash, 0, nullptr, "READY"); }
TEST(Restore, Terminate) { run(End::Term, SIGTERM, nullptr, "READY"); }
TEST(Restore, HangUp) { run(End::Hangup, SIGHUP, nullptr, "READY"); }

// The built program, killed at its prompt.
TEST(Restore, ProgramKilledAtItsPrompt) {
  if (access(KIV_BINARY, X_OK) != 0) GTEST_SKIP() << "no " << KIV_BINARY;
  run(End::Term, SIGTERM, KIV_BINARY, ">>>");
}

}  // namespace

// A program with a save routine, ended from outside while it waits in the
// platform: the routine runs (here it writes a file with the screen text)
// before the terminal is given back, and the exit code tells the signal.
namespace forced {

const char* save_path = nullptr;
// Set in the parent before the fork, so the child inherits it.
bool hangup_in_save = false;  // the kernel's SIGHUP arrives while the routine runs

void save() {
  // Raised before the file is opened, so a complete file shows that the second signal did not cut
  // the routine short.
  if (hangup_in_save) raise(SIGHUP);
  int fd = ::open(save_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, "SAVED", 5) != 5) _exit(7);
  ::close(fd);
}

[[noreturn]] void child(int slave, int master, const char* path) {
  ::close(master);
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  if (slave > 2) ::close(slave);
  char arg0[] = "test", line[] = "--line=loopback", con[] = "--console=ansi";
  char* argv[] = {arg0, line, con, nullptr};
  ProgramInfo info{"test", "0", "forced exit test"};
  platform_start(3, argv, info);
  save_path = path;
  // Path and routine are both in place before READY is printed, because the parent may end the
  // child as soon as it sees that text.
  platform_on_forced_exit(save);
  con_puts(
      "\x1b"
      "EREADY");
  for (;;) device_wait(1000000, 0);
}

}  // namespace forced

TEST(Restore, ForcedEndRunsTheSaveRoutineFirst) {
  struct Case {
    const char* name;
    int signal;  // 0: the terminal goes away
    bool hangup_in_save;
  };
  const Case cases[] = {{"SIGHUP", SIGHUP, false},
                        {"SIGTERM", SIGTERM, false},
                        {"SIGINT", SIGINT, false},
                        {"terminal gone", 0, false},
                        {"terminal gone, then its SIGHUP during the save", 0, true},
                        {"SIGTERM, then a hang-up during the save", SIGTERM, true}};
  for (const Case& c : cases) {
    forced::hangup_in_save = c.hangup_in_save;
    char path[] = "/tmp/kivforced.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // mkstemp only supplies a unique name. With the file removed, finding it later proves that the
    // routine ran.
    unlink(path);
    Pty pty;
    ASSERT_GE(pty.master, 0);
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) forced::child(pty.slave, pty.master, path);
    std::string seen;
    ASSERT_TRUE(read_until(pty.master, seen, "READY")) << c.name;
    if (c.signal) {
      kill(pid, c.signal);
      EXPECT_TRUE(read_until(pty.master, seen, "\x1b[r")) << c.name;
    } else {
      ::close(pty.master);
      pty.master = -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The first cause decides the code: SIGTERM followed by a hang-up still gives 143, and a lost
    // terminal counts as SIGHUP, 129.
    int expected = 128 + (c.signal ? c.signal : SIGHUP);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << c.name << " status " << status;
    char got[16] = {};
    int saved = ::open(path, O_RDONLY);
    EXPECT_GE(saved, 0) << c.name << ": the save routine did not run";
    if (saved >= 0) {
      EXPECT_EQ(read(saved, got, sizeof got - 1), 5) << c.name;
      ::close(saved);
    }
    EXPECT_STREQ(got, "SAVED") << c.name;
    unlink(path);
    // Once the master is closed there is no live terminal left to compare.
    if (c.signal) {
      termios after;
      ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
    }
  }
}

// Signals whose default ends the process give the terminal back too; a
// file-size limit makes a write fail instead of ending the program.
TEST(Restore, OtherFatalSignalsAndTheFileSizeLimit) {
  for (int sig : {SIGUSR1, SIGALRM, SIGXCPU}) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(pty.slave, pty.master, End::Term, nullptr);
    std::string seen;
    ASSERT_TRUE(read_until(pty.master, seen, "READY")) << sig;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // Unlike SIGTERM, these signals must remain visible as the cause of death in the wait status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << sig;
  }

  char dir[] = "/tmp/kivfsize.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first write of 8192 bytes can store only 4096. The second starts at the limit, where the
    // host raises SIGXFSZ, which by default would kill the child before it reached its exit code.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (chdir(dir) != 0) _exit(5);
    char arg0[] = "test", line[] = "--line=loopback", con[] = "--console=h19";
    char* argv[] = {arg0, line, con, nullptr};
    ProgramInfo info{"test", "0", "file size test"};
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    platform_start(3, argv, info);
    int handle = dos_create("BIG.DAT");
    static char block[8192];
    int first = dos_write(handle, block, sizeof block);
    int second = dos_write(handle, block, sizeof block);
    _exit(first == 4096 && second <= 0 ? 0 : 6);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string big = std::string(dir) + "/BIG.DAT";
  // The file goes first because rmdir removes only an empty directory.
  unlink(big.c_str());
  rmdir(dir);
}
