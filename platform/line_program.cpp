// A program as the line (--line=exec:COMMAND on a pseudo-terminal,
// pipe:COMMAND on a socket pair): starting it, its standard error, its
// drain and its end.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/line.h"
#include "platform/line_parts.h"

namespace line {

namespace {

Program& prog = the_line.program;
constexpr size_t ERROR_TAIL_SIZE = 2048;

void read_errors() {
  while (prog.error_fd >= 0) {
    char buffer[4096];
    ssize_t n = read(prog.error_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(prog.error_fd);
        prog.error_fd = -1;
      }
      return;
    }
    if (prog.error_forward) {
      ssize_t ignored = ::write(2, buffer, static_cast<size_t>(n));
      (void)ignored;
    }
    prog.error_tail.append(buffer, static_cast<size_t>(n));
    if (prog.error_tail.size() > ERROR_TAIL_SIZE) prog.error_tail.erase(0, prog.error_tail.size() - ERROR_TAIL_SIZE);
  }
}

// The last line of text the program wrote to its standard error.
std::string last_error_line() {
  std::string text = prog.error_tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_last_of("\r\n");
  std::string last = start == std::string::npos ? text : text.substr(start + 1);
  std::string shown;
  for (char c : last)
    if (static_cast<unsigned char>(c) >= ' ' && c != 0x7F) shown.push_back(c);
  if (shown.size() > 160) shown = shown.substr(0, 157) + "...";
  return shown;
}

// Ends the child: hang-up, then a kill if it lingers. A child whose line
// ended by itself gets a moment to be reaped, so that its code is told.
void end_child(bool ended_itself) {
  if (prog.pid <= 0) return;
  pid_t child = prog.pid;
  int status = prog.status;
  pid_t got = prog.status_valid ? child : waitpid(child, &status, WNOHANG);
  for (int i = 0; i < 100 && got == 0 && ended_itself; i++) {
    usleep(2000);
    got = waitpid(child, &status, WNOHANG);
  }
  if (got == 0) {
    kill(-child, SIGHUP);
    kill(child, SIGHUP);
    for (int i = 0; i < 50 && got == 0; i++) {
      usleep(2000);
      got = waitpid(child, &status, WNOHANG);
    }
    if (got == 0) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  } else if (got == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
    read_errors();
    std::string text = WIFEXITED(status)
                           ? "the program on the line ended with code " + std::to_string(WEXITSTATUS(status))
                           : "the program on the line was ended by signal " + std::to_string(WTERMSIG(status));
    bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    std::string why = last_error_line();
    if (failed && !why.empty()) text += ": " + why;
    the_line.notice = text;
  }
  if (prog.error_fd >= 0) ::close(prog.error_fd);
  if (prog.reader_stat >= 0) ::close(prog.reader_stat);
  prog = Program{};
}

bool child_ended() {
  if (prog.pid <= 0 || prog.status_valid) return true;
  int status = 0;
  pid_t got = waitpid(prog.pid, &status, WNOHANG);
  if (got == prog.pid) {
    prog.status = status;
    prog.status_valid = true;
  }
  return got != 0;
}

// A process's /proc stat text shows it asleep (waiting for input, most
// likely), not still running with what it read; true when that cannot be
// told.
bool stat_asleep(const char* text) {
  const char* end = strrchr(text, ')');
  if (!end || end[1] != ' ') return true;
  char state = end[2];
  return state == 'S' || state == 'Z' || state == 'T' || state == 't' || state == 'I';
}

bool child_asleep() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(prog.pid));
  FILE* f = fopen(path, "r");
  if (!f) return true;
  char text[512];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  return stat_asleep(text);
}

// The process that reads the line: the program, or the innermost first
// child below it (the shell runs a command as its child). Its stat file
// is kept open while it lives, as it is looked at after every ACK.
void find_reader() {
  if (prog.reader_stat >= 0) ::close(prog.reader_stat);
  pid_t pid = prog.pid;
  char path[64];
  for (int depth = 0; depth < 4; depth++) {
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) break;
    int child = 0;
    bool found = fscanf(f, "%d", &child) == 1;
    fclose(f);
    if (!found) break;
    pid = child;
  }
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  prog.reader_stat = ::open(path, O_RDONLY | O_CLOEXEC);
  prog.reader_is_program = pid == prog.pid;
}

bool reader_asleep() {
  // The shell alone may not have started the command yet: looked for again.
  if (prog.reader_stat < 0 || prog.reader_is_program) find_reader();
  char text[512];
  ssize_t n = prog.reader_stat < 0 ? -1 : pread(prog.reader_stat, text, sizeof text - 1, 0);
  if (n <= 0) {  // it ended: another may read now
    find_reader();
    n = prog.reader_stat < 0 ? -1 : pread(prog.reader_stat, text, sizeof text - 1, 0);
    if (n <= 0) return true;
  }
  text[n] = 0;
  return stat_asleep(text);
}

// Bytes the program on the pseudo-terminal has not read yet, -1 when that
// cannot be told. With readable_unknown a poll on its side comes first,
// and a side that polls readable counts as unknown.
int pty_unread(bool readable_unknown) {
  int peer = ioctl(the_line.link.fd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) return -1;
  int unread = -1;
  pollfd p{peer, POLLIN, 0};
  if ((readable_unknown && poll(&p, 1, 0) != 0) || ioctl(peer, FIONREAD, &unread) < 0) unread = -1;
  ::close(peer);
  return unread;
}

// -1 the program ended, 1 it read everything and sleeps, 0 busy.
int program_settled(bool) {
  if (child_ended()) return -1;
  int left = 0;
  if (the_line.link.socket) {
    if (ioctl(the_line.link.fd, SIOCOUTQ, &left) < 0) left = 0;
  } else {
    left = pty_unread(false);  // bytes the program has not read yet
    if (left < 0) left = 0;
  }
  return left == 0 && child_asleep() ? 1 : 0;
}

// Pending bytes out, then a short while for the program to read
// everything and end.
void program_drain() {
  long long deadline = now_us() + DRAIN_US;
  if (!drain_pending(deadline)) return;
  if (the_line.link.socket) shutdown(the_line.link.fd, SHUT_WR);
  drain_wait(deadline, program_settled);
}

// It has read every byte sent to it, so what it wrote before reading
// them is here or moments away.
bool program_took_all() {
  const Link& link = the_line.link;
  if (link.tx_done < link.tx.size()) return false;
  if (link.fd < 0) return true;  // gone: nothing more can come
  if (link.socket) {
    int unread = -1;
    return ioctl(link.fd, TIOCOUTQ, &unread) == 0 && unread == 0;
  }
  // The child's side of the pseudo-terminal: what it has not read yet. A
  // poll there first waits for bytes still on their way into it.
  return pty_unread(true) == 0;
}

// A receiver on a pseudo-terminal that flushes its input after each ACK
// it sends throws away a block that comes before its flush: after an ACK
// arrives, what we send next waits until the program sleeps again (done
// with its flush, reading) or FLUSH_HOLD_US passed.
constexpr uint8_t ACK = 0x06;
constexpr long long FLUSH_HOLD_US = 10000;  // a receiver put off the processor meanwhile

void pty_receive(const uint8_t* bytes, size_t count) {
  aux_receive(bytes, count);
  if (count > 0 && bytes[count - 1] == ACK) the_line.link.tx_hold_until = now_us() + FLUSH_HOLD_US;
}

bool pty_write_held() {
  long long& until = the_line.link.tx_hold_until;
  if (until == 0) return false;
  if (now_us() < until && !reader_asleep()) return true;
  until = 0;
  return false;
}

void program_restore() {
  if (prog.pid > 0) kill(-prog.pid, SIGHUP);
}

// Runs /bin/sh -c COMMAND with a pseudo-terminal (pty) or one end of a
// socket pair as its standard input and output.
int open_program(const std::string& program, bool pty, std::string& error) {
  if (program.empty()) {
    error = std::string("--line: want ") + (pty ? "exec" : "pipe") + ":COMMAND";
    return -1;
  }
  int ours = -1, theirs = -1;
  if (pty) {
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (openpty(&ours, &theirs, nullptr, &raw, nullptr) < 0) {
      error = std::string("cannot make a pseudo-terminal: ") + strerror(errno);
      return -1;
    }
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      error = std::string("cannot make a socket pair: ") + strerror(errno);
      return -1;
    }
    ours = sv[0];
    theirs = sv[1];
  }
  set_nonblocking(ours);
  // The child's diagnostics: on the pty like a remote's; for a socket
  // pair through a pipe of ours (read_errors).
  int errors[2] = {-1, -1};
  if (!pty && pipe2(errors, O_CLOEXEC) < 0) errors[0] = errors[1] = -1;
  int quiet = errors[1];
  const char* argv[] = {"sh", "-c", program.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start ") + program + ": " + strerror(errno);
    ::close(ours);
    ::close(theirs);
    if (quiet >= 0) ::close(quiet);
    if (errors[0] >= 0) ::close(errors[0]);
    return -1;
  }
  if (pid == 0) {
    setsid();
    if (pty) ioctl(theirs, TIOCSCTTY, 0);
    dup2(theirs, 0);
    dup2(theirs, 1);
    if (pty)
      dup2(theirs, 2);
    else if (quiet >= 0)
      dup2(quiet, 2);
    close_range(3, ~0U, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv("/bin/sh", const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(theirs);
  if (quiet >= 0) ::close(quiet);
  prog = Program{};
  prog.error_fd = errors[0];
  if (prog.error_fd >= 0) set_nonblocking(prog.error_fd);
  prog.error_forward = !isatty(2);
  prog.pid = pid;
  the_line.link.fd = ours;
  the_line.link.socket = !pty;
  the_line.link.telnet = false;
  return 0;
}

int open_exec(const std::string& command, std::string& error) { return open_program(command, true, error); }
int open_pipe(const std::string& command, std::string& error) { return open_program(command, false, error); }

}  // namespace

int error_poll_fd() { return prog.error_fd; }

void service_errors() { read_errors(); }

const Kind exec_kind = {
    .prefix = "exec:",
    .whole = false,
    .open = open_exec,
    .receive = pty_receive,
    .drain = program_drain,
    .dropped = end_child,
    .restore = program_restore,
    .took_all = program_took_all,
    .write_held = pty_write_held,
};

const Kind pipe_kind = {
    .prefix = "pipe:",
    .whole = false,
    .open = open_pipe,
    .drain = program_drain,
    .dropped = end_child,
    .restore = program_restore,
    .took_all = program_took_all,
};

}  // namespace line
