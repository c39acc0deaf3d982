// The built programs' modem as their users meet it, under a pseudo-
// terminal on 127.0.0.1: kiv answering calls (--listen), two programs on
// one machine calling each other and moving files, and a call to a board
// behind a telnet server that never agrees to BINARY.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

const std::string PREFIX = "\x1d";  // the console's prefix key for Z-100 keys
const char BUSY[] = "BUSY: the line is in use, call again later\r\n";

// A port where nothing listens now.
int free_port() {
  int port = 0;
  int fd = listen_loopback(port);
  close(fd);
  return port;
}

// A caller; the program may still be starting.
int call(int port) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = connect_loopback(port);
    if (fd >= 0 || errno != ECONNREFUSED) return fd;
    usleep(20000);
  }
  return -1;
}

// Reads until count bytes came, the peer closed or ms passed.
std::string read_from(int fd, size_t count, int ms = 5000) {
  std::string got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool closed_within(int fd, int ms = 5000) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
  }
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string d(n, 0);
  for (auto& c : d) c = static_cast<char>(gen() & 0xFF);
  return d;
}

// An XMODEM copy: the original, then less than a block of ^Z.
::testing::AssertionResult same_but_padding(const std::string& original, const std::string& copy, size_t block) {
  if (copy.size() < original.size() || copy.compare(0, original.size(), original) != 0)
    return ::testing::AssertionFailure() << "copy of " << copy.size() << " bytes differs from the " << original.size()
                                         << "-byte original";
  if (copy.size() - original.size() >= block) return ::testing::AssertionFailure() << "too much padding";
  for (size_t i = original.size(); i < copy.size(); i++)
    if (copy[i] != '\x1A') return ::testing::AssertionFailure() << "padding byte " << i << " is not ^Z";
  return ::testing::AssertionSuccess();
}

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("modemsession") {}
};

// kiv in terminal mode on its built-in modem.
bool start_kiv(PtySession& kiv, const Scratch& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {KIV_BINARY, "--console=h19"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("t");
  if (!kiv.start(argv, dir.path) || !kiv.wait_for("Term Function", 10000)) return false;
  kiv.type("AT\r");  // terminal mode has the keyboard once the modem answers
  return kiv.wait_for("OK", 10000);
}

// Types a modem command and waits for its reply.
bool modem_command(PtySession& p, const std::string& command, const std::string& reply = "OK") {
  p.output.clear();
  p.type(command + "\r");
  return p.wait_for(reply, 10000);
}

// The scaled clock: a ring cycle of 3 s is 150 ms, the guard time 50 ms.
const char* const FAST = "--clock=0.05";

TEST(KivAnswers, AutoAnswerDataBothWaysBusyAndCallerHangUp) {
  Scratch dir;
  int port = free_port();
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, {"--listen=" + std::to_string(port), FAST})) << kiv.output;
  ASSERT_TRUE(modem_command(kiv, "ATS0=2")) << kiv.output;
  kiv.output.clear();
  int caller = call(port);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(kiv.wait_for("CONNECT", 10000)) << kiv.output;
  EXPECT_EQ(count_of(kiv.output, "RING"), 2) << kiv.output;
  EXPECT_LT(kiv.output.rfind("RING"), kiv.output.find("CONNECT"));

  write(caller, "from the caller", 15);
  EXPECT_TRUE(kiv.wait_for("from the caller")) << kiv.output;
  kiv.type("typed at kiv");
  EXPECT_EQ(read_from(caller, 12), "typed at kiv");

  int second = call(port);
  EXPECT_EQ(read_from(second, 100), BUSY);
  EXPECT_TRUE(closed_within(second));
  close(second);
  write(caller, "still here", 10);
  EXPECT_TRUE(kiv.wait_for("still here")) << "the call goes on";

  kiv.output.clear();
  close(caller);
  EXPECT_TRUE(kiv.wait_for("NO CARRIER")) << kiv.output;
  kiv.type(PREFIX + "l");
  ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(), 0) << kiv.output;
}

TEST(KivAnswers, RingsUntilAtaAndAthClosesTheCaller) {
  Scratch dir;
  int port = free_port();
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, {"--listen=127.0.0.1:" + std::to_string(port), FAST})) << kiv.output;
  kiv.output.clear();
  int caller = call(port);
  ASSERT_GE(caller, 0);
  for (int i = 0; i < 100 && count_of(kiv.output, "RING") < 4; i++) kiv.wait_for("\x01never", 50);
  EXPECT_GE(count_of(kiv.output, "RING"), 4) << "S0=0: it rings on";
  EXPECT_EQ(kiv.output.find("CONNECT"), std::string::npos);
  ASSERT_TRUE(modem_command(kiv, "ATA", "CONNECT")) << kiv.output;
  write(caller, "hello", 5);
  EXPECT_TRUE(kiv.wait_for("hello")) << kiv.output;

  // The escape with the guard time around it, then ATH.
  usleep(200000);
  kiv.type("+++");
  EXPECT_EQ(read_from(caller, 3), "+++") << "the escape characters reach the remote";
  ASSERT_TRUE(kiv.wait_for("OK")) << kiv.output;
  ASSERT_TRUE(modem_command(kiv, "ATH")) << kiv.output;
  EXPECT_TRUE(closed_within(caller)) << "ATH closes the caller's socket";
  close(caller);
}

// ombrel dials kiv's answering modem; XMODEM both ways.
TEST(TwoPrograms, OmbrelCallsKivXmodemBothWays) {
  std::string down = random_bytes(20000, 1), up = random_bytes(15000, 2);
  int port = free_port();
  PtySession kiv, ombrel;
  Scratch kiv_dir, ombrel_dir;
  kiv_dir.write("down.bin", down);
  ombrel_dir.write("up.bin", up);
  ASSERT_TRUE(start_kiv(kiv, kiv_dir, {"--listen=" + std::to_string(port)})) << kiv.output;
  ASSERT_TRUE(modem_command(kiv, "ATS0=1")) << kiv.output;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=h19"}, ombrel_dir.path));
  ASSERT_TRUE(ombrel.wait_for("Verified Transfer", 10000)) << ombrel.output;
  ASSERT_TRUE(modem_command(ombrel, "ATDT 127.0.0.1:" + std::to_string(port), "CONNECT")) << ombrel.output;
  ASSERT_TRUE(kiv.wait_for("CONNECT")) << kiv.output;

  struct Way {
    const char* kiv_words;  // kiv's command
    const char* key;        // ombrel's
    const char* prompt;
    const char* ombrel_end;
    const char* name;
    const std::string& data;
    const Scratch& to;
  } ways[] = {
      {"s down.bin", "6", "File to download into ==>  ", "File Received Successfully", "down.bin", down, ombrel_dir},
      {"rc up.bin", "7", "File to Send  ==>  ", "File send completed", "up.bin", up, kiv_dir},
  };
  kiv.type(PREFIX + "l");
  for (const Way& w : ways) {
    ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
    kiv.output.clear();
    kiv.type(std::string(w.kiv_words) + "\r");
    ombrel.output.clear();
    ombrel.type(PREFIX + w.key);
    ASSERT_TRUE(ombrel.wait_for(w.prompt)) << ombrel.output;
    ombrel.type(std::string(w.name) + "\r");
    EXPECT_TRUE(ombrel.wait_for(w.ombrel_end, 60000)) << ombrel.output;
    EXPECT_TRUE(kiv.wait_for("File transfer(s) successful", 20000)) << kiv.output;
    EXPECT_TRUE(same_but_padding(w.data, w.to.read(w.name), 128)) << w.kiv_words;
  }
}

// Two ombrels, one answering: Kermit both ways (shift F7 sends, shift F6
// receives).
TEST(TwoPrograms, OmbrelCallsOmbrelKermitBothWays) {
  Scratch a_dir, b_dir;
  std::string one = random_bytes(9000, 3), two = random_bytes(7000, 4);
  a_dir.write("ONE.BIN", one);
  b_dir.write("TWO.BIN", two);
  int port = free_port();
  PtySession a, b;
  ASSERT_TRUE(a.start({OMBREL_BINARY, "--console=h19", "--listen=" + std::to_string(port)}, a_dir.path));
  ASSERT_TRUE(b.start({OMBREL_BINARY, "--console=h19"}, b_dir.path));
  ASSERT_TRUE(a.wait_for("Verified Transfer", 10000)) << a.output;
  ASSERT_TRUE(b.wait_for("Verified Transfer", 10000)) << b.output;
  ASSERT_TRUE(modem_command(a, "ATS0=1")) << a.output;
  ASSERT_TRUE(modem_command(b, "ATDT 127.0.0.1:" + std::to_string(port), "CONNECT")) << b.output;
  ASSERT_TRUE(a.wait_for("CONNECT")) << a.output;
  struct Way {
    PtySession& sender;
    PtySession& receiver;
    const char* name;
  } ways[] = {{a, b, "ONE.BIN"}, {b, a, "TWO.BIN"}};
  for (const Way& w : ways) {
    w.receiver.output.clear();
    w.sender.output.clear();
    w.receiver.type(PREFIX + "s6");
    w.sender.type(PREFIX + "s7");
    ASSERT_TRUE(w.sender.wait_for("File to send")) << w.sender.output;
    w.sender.type(std::string(w.name) + "\r");
    EXPECT_TRUE(w.sender.wait_for("Kermit: done.", 60000)) << w.sender.output;
    EXPECT_TRUE(w.receiver.wait_for("Kermit: done.", 20000)) << w.receiver.output;
  }
  EXPECT_EQ(b_dir.read("ONE.BIN"), one);
  EXPECT_EQ(a_dir.read("TWO.BIN"), two);
}

// A board behind busybox's telnetd, which never answers our BINARY
// request: sx's download arrives byte-exact through the modem's telnet
// call, and kiv's upload to rx as far as that server lets it through.
TEST(TelnetBoard, DownloadAndUploadThroughBusyboxTelnetd) {
  if (!have_program("sx")) GTEST_SKIP() << "lrzsz is not installed";
  // Debian's plain busybox has no telnetd applet; busybox-static has.
  if (!have_program("busybox") || std::system("busybox telnetd --help >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "busybox-static (busybox with telnetd) is not installed";
  Scratch board, home;
  std::string down = random_bytes(30000, 5), up = random_bytes(20000, 6);
  board.write("down.bin", down);
  home.write("up.bin", up);
  int port = free_port();
  pid_t server = fork();
  if (server == 0) {
    if (chdir(board.path.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("busybox", "busybox", "telnetd", "-F", "-p", std::to_string(port).c_str(), "-l", "/bin/sh",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(server, 0);
  PtySession kiv;
  EXPECT_TRUE(start_kiv(kiv, home, {})) << kiv.output;
  for (int i = 0; i < 100; i++) {  // until the server listens
    kiv.output.clear();
    kiv.type("ATDT telnet:127.0.0.1:" + std::to_string(port) + "\r");
    if (!kiv.wait_for("\r\nNO CARRIER", 300) && kiv.output.find("CONNECT") != std::string::npos) break;
  }
  EXPECT_TRUE(kiv.wait_for("# ")) << kiv.output;

  struct Way {
    const char* board_command;
    const char* kiv_words;
    const char* name;
    const std::string& data;
    const Scratch& to;
  } ways[] = {
      {"sx -k down.bin", "rck down.bin", "down.bin", down, home},
      {"rx -c up.bin", "sk up.bin", "up.bin", up, board},
  };
  for (const Way& w : ways) {
    if (&w != ways) {  // back to the call from the prompt
      ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
      kiv.output.clear();
      kiv.type("t\r");
      ASSERT_TRUE(kiv.wait_for("Term Function")) << kiv.output;
    }
    kiv.type(std::string(w.board_command) + "\r");
    EXPECT_TRUE(kiv.wait_for(w.board_command)) << kiv.output;
    kiv.type(PREFIX + "l");
    ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
    kiv.output.clear();
    kiv.type(std::string(w.kiv_words) + "\r");
    EXPECT_TRUE(kiv.wait_for("File transfer(s) successful", 60000)) << kiv.output;
    EXPECT_TRUE(same_but_padding(w.data, w.to.read(w.name), 1024)) << w.board_command;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

}  // namespace
