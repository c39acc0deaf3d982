// A serial device as the line, with a pseudo-terminal standing in for it:
// its control lines and break as the system calls that make them (ioctl
// and tcsendbreak are caught in this program), modem control, flow
// control, the lock files and the device that goes away and comes back.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/devices.h"
#include "platform/line.h"
#include "platform/line_parts.h"
#include "platform/line_serial.h"
#include "tests/support/clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch.h"

namespace {

std::vector<std::string> calls;  // the control-line calls seen while logging
bool logging = false;
int fake_modem_bits = -1;  // TIOCMGET answers this when >= 0 (a pty has no modem lines)

std::string bit_names(int bits) {
  std::string names;
  for (auto [bit, name] : {std::pair{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}})
    if (bits & bit) names += (names.empty() ? "" : "|") + std::string(name);
  return names.empty() ? "0" : names;
}

using IoctlCall = int (*)(int, unsigned long, ...);
IoctlCall real_ioctl() {
  static IoctlCall real = reinterpret_cast<IoctlCall>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCMGET && fake_modem_bits >= 0) {
    *static_cast<int*>(arg) = fake_modem_bits;
    return 0;
  }
  if (logging) {
    if (request == TIOCMBIS) calls.push_back("TIOCMBIS " + bit_names(*static_cast<int*>(arg)));
    if (request == TIOCMBIC) calls.push_back("TIOCMBIC " + bit_names(*static_cast<int*>(arg)));
    if (request == TIOCMSET) calls.push_back("TIOCMSET " + bit_names(*static_cast<int*>(arg)));
    if (request == TIOCSBRK) calls.push_back("TIOCSBRK");
    if (request == TCSBRK) calls.push_back("TCSBRK");
  }
  return real_ioctl()(fd, request, arg);
}

extern "C" int tcsendbreak(int fd, int duration) noexcept {
  using Call = int (*)(int, int);
  static Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "tcsendbreak"));
  if (logging) {
    const line::Link& link = line::the_line.link;
    calls.push_back("tcsendbreak " + std::to_string(duration) + ", queued " +
                    std::to_string(link.tx.size() - link.tx_done));
  }
  return real(fd, duration);
}

namespace {

using Pty = PtyPair;

// Waits (counted time, the line serviced) until done() or ms passed.
template <typename Done>
bool wait_until(Done done, int ms = 3000) {
  long long end = now_ms() + ms;
  while (!done()) {
    if (now_ms() >= end) return false;
    device_wait(10000, WAKE_ANY);
  }
  return true;
}

std::string receive(size_t count) {
  std::string got;
  wait_until([&] {
    while (modem_ready()) got.push_back(static_cast<char>(modem_in()));
    return got.size() >= count;
  });
  return got;
}

// The lock file's text for a pid: ten characters right-aligned, a newline.
std::string lock_text(long pid) {
  std::string digits = std::to_string(pid);
  return std::string(10 - digits.size(), ' ') + digits + "\n";
}

// Each test sets its own --serial= words, with the locks in its scratch
// directory.
struct SerialTest : ::testing::Test {
  ScratchDir dir{"serial-device"};
  std::string error;
  void options(const std::string& words) {
    line::serial_options = {};
    std::string list = "lockdir=" + dir.path + (words.empty() ? "" : "," + words);
    ASSERT_EQ(line::serial_set_options(list, error), 0) << error;
  }
  int open(const std::string& path) { return line::open(path, error); }
  void TearDown() override {
    line::close();
    logging = false;
    calls.clear();
    fake_modem_bits = -1;
    line::serial_options = {};
  }
};

// A child that lives until the test kills it, or one already dead.
struct Child {
  pid_t pid = -1;
  explicit Child(bool live) {
    pid = fork();
    if (pid == 0) {
      if (live) pause();
      _exit(0);
    }
    if (!live) {
      waitpid(pid, nullptr, 0);
      reaped = true;
    }
  }
  ~Child() {
    if (reaped) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool reaped = false;
};

using Calls = std::vector<std::string>;

TEST_F(SerialTest, ControlLinesAtOpen) {
  struct Case {
    const char* words;
    Calls expected;
  } cases[] = {
      {"", {"TIOCMBIS DTR|RTS"}},
      {"nodtr", {"TIOCMBIS RTS", "TIOCMBIC DTR"}},
      {"norts", {"TIOCMBIS DTR", "TIOCMBIC RTS"}},
      {"nodtr,norts", {"TIOCMBIC DTR|RTS"}},
      {"pulse-dtr", {"TIOCMBIS DTR|RTS", "TIOCMBIC DTR", "TIOCMBIS DTR"}},
      {"pulse-rts,nodtr", {"TIOCMBIS RTS", "TIOCMBIC DTR", "TIOCMBIC RTS", "TIOCMBIS RTS"}},
      // A pulse of a line kept off leaves it off.
      {"pulse-dtr,nodtr", {"TIOCMBIS RTS", "TIOCMBIC DTR", "TIOCMBIC DTR"}},
  };
  for (const Case& c : cases) {
    Pty pty;
    options(c.words);
    calls.clear();
    logging = true;
    ASSERT_EQ(open(pty.path), 0) << error;
    logging = false;
    EXPECT_EQ(calls, c.expected) << c.words;
    line::close();
  }
}

// The hang-up drops DTR for its time and raises it again, with no break;
// BREAK is the device's timed break, once the bytes sent before it have
// left the line's queue.
TEST_F(SerialTest, HangUpAndBreak) {
  const uint8_t DTR_OFF = 0x39, OFF = 0x32, ON = 0x37;  // command register values of a hang-up
  struct Case {
    const char* words;
    Calls hang_up, brk;
  } cases[] = {
      {"", {"TIOCMBIC DTR", "TIOCMBIS DTR"}, {"tcsendbreak 0, queued 0"}},
      {"nodtr", {}, {"tcsendbreak 0, queued 0"}},
  };
  for (const Case& c : cases) {
    Pty pty;
    options(c.words);
    ASSERT_EQ(open(pty.path), 0) << error;
    calls.clear();
    logging = true;
    port_out(PORT_COMMAND, DTR_OFF);
    device_wait(10000, 0);
    port_out(PORT_COMMAND, OFF);
    port_out(PORT_COMMAND, ON);
    EXPECT_EQ(calls, c.hang_up) << c.words;
    calls.clear();
    modem_out('o');
    modem_out('k');
    send_break();
    logging = false;
    EXPECT_EQ(calls, c.brk) << c.words;
    EXPECT_EQ(read_until(pty.master, "ok"), "ok");
    line::close();
  }
}

TEST_F(SerialTest, ModemControlAndFlowControlSettings) {
  struct Case {
    const char* words;
    bool clocal, crtscts;
  } cases[] = {{"", true, false}, {"modem", false, false}, {"rtscts", true, true}, {"modem,rtscts", false, true}};
  for (const Case& c : cases) {
    Pty pty;
    options(c.words);
    ASSERT_EQ(open(pty.path), 0) << error;
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.clocal) << c.words;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts) << c.words;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u) << "XON and XOFF pass as data";
    line::close();
  }
}

// With modem control the carrier's loss is the line gone, until it comes
// back; without, the carrier input is not looked at.
TEST_F(SerialTest, CarrierLossWithModemControl) {
  const uint8_t CARRIER = 0x40;
  for (bool modem : {true, false}) {
    Pty pty;
    options(modem ? "modem" : "");
    fake_modem_bits = TIOCM_CD;
    ASSERT_EQ(open(pty.path), 0) << error;
    EXPECT_NE(port_in(PORT_STATUS) & CARRIER, 0);
    EXPECT_EQ(modem_gone(), 0);
    fake_modem_bits = 0;
    usleep(150000);  // past the carrier's look interval
    EXPECT_EQ(modem_gone() != 0, modem) << modem;
    EXPECT_EQ((port_in(PORT_STATUS) & CARRIER) == 0, modem) << modem;
    fake_modem_bits = TIOCM_CD;
    usleep(150000);
    EXPECT_EQ(modem_gone(), 0) << modem;
    EXPECT_NE(port_in(PORT_STATUS) & CARRIER, 0) << modem;
    line::close();
  }
}

// The kernel hangs a device with modem control up when its carrier
// drops; the device is still there and is opened again at once, so the
// modem can be dialled again, and the line stays gone until the carrier
// is back.
TEST_F(SerialTest, CarrierHangUpIsReopenedAtOnce) {
  auto first = std::make_unique<Pty>();
  Pty second;
  std::string link = dir.at("modem");
  ASSERT_EQ(symlink(first->path.c_str(), link.c_str()), 0);
  options("modem");
  fake_modem_bits = TIOCM_CD;
  ASSERT_EQ(open(link), 0) << error;
  EXPECT_EQ(modem_gone(), 0);
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.path.c_str(), link.c_str()), 0);
  fake_modem_bits = 0;
  first.reset();  // the hang-up
  ASSERT_TRUE(wait_until([] { return line::last_notice() != ""; }));
  EXPECT_EQ(line::last_notice(), "the carrier dropped on " + link);
  EXPECT_NE(modem_gone(), 0);
  modem_out('A');
  modem_out('T');
  line::flush();
  EXPECT_EQ(read_until(second.master, "AT"), "AT") << "the modem hears us";
  fake_modem_bits = TIOCM_CD;
  usleep(150000);
  EXPECT_EQ(modem_gone(), 0);
}

TEST_F(SerialTest, LockFileHoldsOurPidWhileOpen) {
  Pty pty;
  options("");
  ASSERT_EQ(open(pty.path), 0) << error;
  std::string lock = "LCK.." + pty.number();
  EXPECT_EQ(dir.read(lock), lock_text(getpid()));
  line::close();
  EXPECT_NE(access(dir.at(lock).c_str(), F_OK), 0) << "removed at close";
  // Without locking no file is written.
  options("nolock");
  ASSERT_EQ(open(pty.path), 0) << error;
  EXPECT_NE(access(dir.at(lock).c_str(), F_OK), 0);
}

TEST_F(SerialTest, LockFilesOfOthers) {
  enum Expect { REFUSED, STALE_REMOVED, IGNORED };
  enum Holder { LIVE, DEAD, NEVER };  // NEVER: a pid above any the kernel gives
  struct Case {
    const char* name;
    Holder holder;
    bool binary;
    const char* words;
    Expect expect;
  } cases[] = {
      {"live holder", LIVE, false, "", REFUSED},
      {"dead holder", DEAD, false, "", STALE_REMOVED},
      {"dead holder, binary pid", DEAD, true, "", STALE_REMOVED},
      {"live holder, binary pid", LIVE, true, "", REFUSED},
      // Its bytes are 0A 0A 40 00: newlines do not make it text.
      {"binary pid with newline bytes", NEVER, true, "", STALE_REMOVED},
      {"live holder, nolock", LIVE, false, "nolock", IGNORED},
  };
  for (const Case& c : cases) {
    Pty pty;
    std::unique_ptr<Child> child;
    if (c.holder != NEVER) child = std::make_unique<Child>(c.holder == LIVE);
    int32_t holder = child ? child->pid : 0x00400A0A;
    std::string lock = "LCK.." + pty.number(), theirs = lock_text(holder);
    if (c.binary) theirs = std::string(reinterpret_cast<const char*>(&holder), 4);
    dir.write(lock, theirs);
    options(c.words);
    int rc = open(pty.path);
    std::string pid = std::to_string(holder);
    switch (c.expect) {
      case REFUSED:
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(error, pty.path + " is in use by pid " + pid + " (" + dir.at(lock) + ")") << c.name;
        EXPECT_EQ(dir.read(lock), theirs) << c.name;
        break;
      case STALE_REMOVED:
        EXPECT_EQ(rc, 0) << c.name << error;
        EXPECT_EQ(line::last_notice(), "removed the stale lock " + dir.at(lock) + " of pid " + pid) << c.name;
        EXPECT_EQ(dir.read(lock), lock_text(getpid())) << c.name;
        break;
      case IGNORED:
        EXPECT_EQ(rc, 0) << c.name << error;
        EXPECT_EQ(dir.read(lock), theirs) << c.name;
        break;
    }
    line::close();
    unlink(dir.at(lock).c_str());
  }
}

// A program that locks the device with flock alone is named too.
TEST_F(SerialTest, FlockOfAnotherProgramIsRefused) {
  Pty pty;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0 && write(ready[1], "!", 1) == 1) pause();
    _exit(1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  options("");
  EXPECT_EQ(open(pty.path), -1);
  EXPECT_EQ(error, pty.path + " is in use by pid " + std::to_string(child));
  EXPECT_NE(access(dir.at("LCK.." + pty.number()).c_str(), F_OK), 0) << "our lock file is not left behind";
  options("nolock");
  EXPECT_EQ(open(pty.path), 0) << error;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// A device that goes away is the line gone, waited for without a timer
// that spins, and reopened with the same settings when its link leads to
// a device again; the lock follows it.
TEST_F(SerialTest, GoneDeviceIsReopenedWithItsSettings) {
  auto first = std::make_unique<Pty>();
  std::string link = dir.at("board"), first_lock = "LCK.." + first->number();
  ASSERT_EQ(symlink(first->path.c_str(), link.c_str()), 0);
  options("");
  ASSERT_EQ(open(link), 0) << error;
  modem_config(AUX_RATE, 11);      // 2400 bit/s
  modem_config(AUX_FORMAT, 0xCC);  // two stop bits
  first.reset();                   // unplugged
  ASSERT_TRUE(wait_until([] { return modem_gone() != 0; }));
  EXPECT_EQ(line::last_notice(), link + " is gone; waiting for it to come back");
  EXPECT_EQ(port_in(PORT_STATUS) & 0x40, 0) << "no carrier while gone";
  EXPECT_EQ(dir.read(first_lock), lock_text(getpid())) << "the lock is kept while waiting";
  EXPECT_GT(line::timeout_ms(), 100) << "the look for the device is not a busy loop";

  // It comes back taken by another program: said, and waited for still.
  Pty second;
  std::string second_lock = "LCK.." + second.number();
  {
    Child other(true);
    dir.write(second_lock, lock_text(other.pid));
    ASSERT_EQ(symlink(second.path.c_str(), dir.at("new").c_str()), 0);
    ASSERT_EQ(rename(dir.at("new").c_str(), link.c_str()), 0);
    std::string taken =
        link + " is in use by pid " + std::to_string(other.pid) + " (" + dir.at(second_lock) + "); waiting for it";
    EXPECT_TRUE(wait_until([&] { return line::last_notice() == taken; })) << line::last_notice();
    EXPECT_NE(modem_gone(), 0);
  }
  // Once it is free, it is ours.
  ASSERT_TRUE(wait_until([] { return modem_gone() == 0; }));
  EXPECT_EQ(line::last_notice(), link + " is back");
  struct termios t;
  ASSERT_EQ(tcgetattr(second.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_EQ(dir.read(second_lock), lock_text(getpid())) << "the dead holder's lock was removed";
  if (second.number() != first_lock.substr(5)) {
    EXPECT_NE(access(dir.at(first_lock).c_str(), F_OK), 0) << "the old device's lock is dropped";
  }
  ASSERT_EQ(write(second.master, "back", 4), 4);
  EXPECT_EQ(receive(4), "back");
  modem_out('!');
  line::flush();
  EXPECT_EQ(read_until(second.master, "!"), "!");
}

// Gone for good: with noreopen, or a pseudo-terminal named by its number
// (the number goes to unrelated terminals). Nothing is waited on.
TEST_F(SerialTest, GoneForGood) {
  for (bool by_number : {false, true}) {
    auto pty = std::make_unique<Pty>();
    std::string path = by_number ? pty->path : dir.at("board");
    std::string lock = "LCK.." + pty->number();
    if (!by_number) {
      ASSERT_EQ(symlink(pty->path.c_str(), path.c_str()), 0);
    }
    options(by_number ? "" : "noreopen");
    ASSERT_EQ(open(path), 0) << error;
    pty.reset();
    ASSERT_TRUE(wait_until([] { return modem_gone() != 0; }));
    EXPECT_EQ(line::last_notice(), path + " is gone");
    EXPECT_EQ(line::fd(), -1);
    EXPECT_EQ(line::timeout_ms(), -1);
    EXPECT_NE(access(dir.at(lock).c_str(), F_OK), 0) << "the lock is dropped";
    line::close();
    unlink(path.c_str());
  }
}

TEST_F(SerialTest, BadOptionWordsAreNamed) {
  for (std::string bad : {"dtr", "lockdir=", "lockdir=relative", "rtscts,,nolock", "pulse"}) {
    line::serial_options = {};
    EXPECT_EQ(line::serial_set_options(bad, error), -1) << bad;
    EXPECT_EQ(error.rfind("bad word for --serial: ", 0), 0u) << error;
  }
}

}  // namespace

namespace {

// What the program says (standard output and error) and its exit code.
std::pair<std::string, int> run_kiv(const std::string& words) {
  FILE* p = popen((std::string(KIV_BINARY) + " " + words + " 2>&1 </dev/null").c_str(), "r");
  std::string said;
  char buffer[4096];
  while (p && fgets(buffer, sizeof buffer, p)) said += buffer;
  int status = p ? pclose(p) : -1;
  return {said, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SerialOptions, RefusedBeforeTheScreenIsTouched) {
  struct Case {
    const char* words;
    const char* said;
  } cases[] = {
      {"--serial=rtscts --line=loopback",
       "kiv: --serial is for a serial device line (--line=/dev/... or another path to one) (try --help)\n"},
      {"--serial=rtscts,bogus --line=/dev/null", "kiv: bad word for --serial: bogus (try --help)\n"},
      {"--line=/dev/null", "kiv: /dev/null is not a serial device\n"},
      {"--line=/nonexistent/ttyUSB0", "kiv: cannot open /nonexistent/ttyUSB0: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto [said, code] = run_kiv(c.words);
    EXPECT_EQ(said, c.said) << c.words;
    EXPECT_EQ(code, 2) << c.words;
  }
}

TEST(SerialOptions, HelpListsTheSerialDevices) {
  auto [said, code] = run_kiv("--help");
  EXPECT_EQ(code, 0);
  EXPECT_NE(said.find("--serial=WORDS"), std::string::npos);
  EXPECT_NE(said.find("\nSerial devices here:"), std::string::npos) << said;
}

}  // namespace
