// The programs on a serial device that goes away and comes back, and two
// programs on one device: a pair of pseudo-terminals made by socat stands
// in for a USB adapter (killing socat is unplugging it, starting it again
// at the same links plugging it back in).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

constexpr char PREFIX = 0x1D;  // ^], the prefix of the Z-100 keys

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// socat joining two pseudo-terminals, reached by the links a and b.
struct Socat {
  std::string a, b;
  pid_t pid = -1;
  int fd = -1;  // our end, b
  Socat(std::string a_link, std::string b_link) : a(std::move(a_link)), b(std::move(b_link)) {}
  bool start() {
    pid = fork();
    if (pid == 0) {
      std::string left = "pty,raw,echo=0,link=" + a, right = "pty,raw,echo=0,link=" + b;
      execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (long long end = now_ms() + 5000; now_ms() < end; usleep(10000))
      if (exists(a) && exists(b)) {
        fd = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
      }
    return false;
  }
  // Unplugged: socat ends and removes its links.
  void stop() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void send(const std::string& bytes) const { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  ~Socat() { stop(); }
};

// The processor time (user and system, in seconds) a process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string lock_text(long pid) {
  std::string digits = std::to_string(pid);
  return std::string(10 - digits.size(), ' ') + digits + "\n";
}

// The lock file's name for the device a link leads to.
std::string lock_name(const std::string& link) {
  char target[256] = {};
  if (readlink(link.c_str(), target, sizeof target - 1) < 0) return "";
  std::string t = target;
  return "LCK.." + t.substr(t.rfind('/') + 1);
}

struct Unplug : ::testing::Test {
  ScratchDir dir{"serial-unplug"};
  Socat socat{dir.at("A"), dir.at("B")};
  void SetUp() override {
    if (!have_program("socat")) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(socat.start());
  }
  std::vector<std::string> program(const char* binary, const std::string& clock = "1") {
    return {binary, "--line=" + socat.a, "--serial=lockdir=" + dir.path, "--console=h19", "--clock=" + clock};
  }
};

// Unplugged in terminal mode: the message, no processor time while gone;
// plugged back in: the message, and data flows both ways into the same
// capture file.
TEST_F(Unplug, TerminalModeWaitsForTheDeviceAndGoesOn) {
  PtySession kiv;
  auto argv = program(KIV_BINARY);
  argv.push_back("t");
  argv.push_back("cap.txt");
  ASSERT_TRUE(kiv.start(argv, dir.path));
  socat.send("hello\r\n");
  ASSERT_TRUE(kiv.wait_for("hello")) << kiv.output;

  socat.stop();
  ASSERT_TRUE(kiv.wait_for("[line: " + socat.a + " is gone; waiting for it to come back]")) << kiv.output;
  kiv.wait_for("\x01never", 200);
  double before = cpu_seconds(kiv.pid);
  kiv.wait_for("\x01never", 2000);
  double used = cpu_seconds(kiv.pid) - before;
  EXPECT_LT(used, 0.2) << "processor time in 2 s while the device was gone";

  ASSERT_TRUE(socat.start());
  ASSERT_TRUE(kiv.wait_for("[line: " + socat.a + " is back]")) << kiv.output;
  socat.send("again\r\n");
  ASSERT_TRUE(kiv.wait_for("again")) << kiv.output;
  kiv.type("k");
  EXPECT_NE(read_until(socat.fd, "k").find('k'), std::string::npos);

  kiv.type(std::string(1, PREFIX) + "l");  // INSLINE: back to the prompt
  ASSERT_TRUE(kiv.wait_for(">>>")) << kiv.output;
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(), 0) << kiv.output;
  std::string captured = dir.read("cap.txt");
  EXPECT_NE(captured.find("hello"), std::string::npos) << captured;
  EXPECT_NE(captured.find("again"), std::string::npos) << captured;
  EXPECT_FALSE(exists(dir.at(lock_name(socat.a)))) << "the lock goes at exit";
}

// A transfer under way when the device goes: it ends with its message,
// never as a success, and the program goes on.
TEST_F(Unplug, TransferEndsWithItsMessage) {
  struct Case {
    const char* name;
    bool ombrel;
    const char* start;    // kiv's command tail, or ombrel's key after the prefix
    const char* sent;     // what the program sends once the transfer runs (block 1's SOH, NAK)
    const char* message;  // how it ends
    const char* after;    // shown once it goes on, or ""
    const char* success;  // what a transfer that succeeded says, or ""
  } cases[] = {
      {"kiv receive", false, "rc down.bin", "C", "Line gone", "ABORTED BY ERROR", ""},
      {"kiv send", false, "s up.txt", "\x01", "Line gone", "ABORTED BY ERROR", ""},
      {"ombrel receive", true, "6", "\x15", "Terminating -- Excessive Errors", "", "File Received Successfully"},
  };
  dir.write("up.txt", std::string(3000, 'u'));
  for (const Case& c : cases) {
    if (socat.pid < 0) {
      ASSERT_TRUE(socat.start());
    }
    PtySession p;
    auto argv = program(c.ombrel ? OMBREL_BINARY : KIV_BINARY, "0.1");
    if (!c.ombrel) argv.push_back(c.start);
    ASSERT_TRUE(p.start(argv, dir.path)) << c.name;
    if (c.ombrel) {
      ASSERT_TRUE(p.wait_for("Verified Transfer", 10000)) << p.output;
      p.type(std::string(1, PREFIX) + c.start);
      ASSERT_TRUE(p.wait_for("File to download into ==>  ")) << p.output;
      p.type("ombrel-down.bin\r");  // a name of its own: down.bin holds kiv's partial file
    }
    if (std::string(c.sent) == "\x01") socat.send("C");  // the receiver asks for CRC
    EXPECT_NE(read_until(socat.fd, c.sent).find(c.sent), std::string::npos) << c.name << p.output;
    socat.stop();
    EXPECT_TRUE(p.wait_for(c.message, 10000)) << c.name << p.output;
    EXPECT_TRUE(p.wait_for(c.after)) << c.name << p.output;
    if (*c.success) {
      EXPECT_EQ(p.output.find(c.success), std::string::npos) << c.name;
    }
  }
}

// A second program on the device is refused with the holder's pid; once
// the first is killed outright, a third removes its stale lock.
TEST_F(Unplug, SecondProgramRefusedAndStaleLockRemoved) {
  PtySession first;
  ASSERT_TRUE(first.start(program(KIV_BINARY), dir.path));
  std::string lock = dir.at(lock_name(socat.a));
  for (long long end = now_ms() + 5000; dir.read(lock_name(socat.a)) != lock_text(first.pid) && now_ms() < end;)
    first.wait_for("\x01never", 20);
  ASSERT_EQ(dir.read(lock_name(socat.a)), lock_text(first.pid));

  for (const char* binary : {KIV_BINARY, OMBREL_BINARY}) {
    std::string command;
    for (const std::string& word : program(binary)) command += "'" + word + "' ";
    FILE* second = popen((command + "2>&1 </dev/null").c_str(), "r");
    ASSERT_NE(second, nullptr);
    std::string said;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, second)) said += buffer;
    int status = pclose(second);
    std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
    EXPECT_EQ(said, name + ": " + socat.a + " is in use by pid " + std::to_string(first.pid) + " (" + lock + ")\n");
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }

  pid_t first_pid = first.pid;
  first.kill_now(SIGKILL);
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  ASSERT_EQ(dir.read(lock_name(socat.a)), lock_text(first_pid)) << "left behind";
  PtySession third;
  ASSERT_TRUE(third.start(program(KIV_BINARY), dir.path));
  EXPECT_TRUE(third.wait_for("[line: removed the stale lock " + lock + " of pid " + std::to_string(first_pid) + "]"))
      << third.output;
  EXPECT_EQ(dir.read(lock_name(socat.a)), lock_text(third.pid));
}

}  // namespace
