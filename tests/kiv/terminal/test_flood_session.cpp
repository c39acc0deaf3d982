// The built kiv in terminal mode under a pseudo-terminal, flooded by the
// benchmarks' host (bench/lib/flood_host.py, so that tests and benchmarks
// measure against one host) through each kind of line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/flood_host.h"
#include "tests/support/pty_session.h"

namespace {

struct TempDir : ScratchDir {
  TempDir() : ScratchDir("kivflood") {}
};

enum Kind { EXEC, PIPE, TCP, TELNET, MODEM, PTY_DEVICE };

// Starts the host for the socket kinds and the pseudo-terminal device;
// exec: and pipe: lines start it themselves (line_spec).
bool start_host(Kind kind, const TempDir& dir, const std::vector<std::string>& options, FloodHost& host) {
  if (kind == PTY_DEVICE) return host.on_pseudo_terminal(dir, options);
  if (kind == TCP || kind == TELNET || kind == MODEM) return host.listen(dir, options);
  return true;
}

std::string line_spec(Kind kind, const FloodHost& host, const std::vector<std::string>& options) {
  std::string words;
  for (auto& w : flood_host_argv(options)) words += " " + w;
  switch (kind) {
    case EXEC:
      return "--line=exec:" + words.substr(1);
    case PIPE:
      return "--line=pipe:" + words.substr(1);
    case TCP:
      return "--line=tcp:127.0.0.1:" + host.port;
    case TELNET:
      return "--line=telnet:127.0.0.1:" + host.port;
    case MODEM:
      return "--line=modem";
    case PTY_DEVICE:
      return "--line=" + host.device;
  }
  return "";
}

// kiv on the line with a capture file, dialling first on the modem.
void start_kiv(PtySession& kiv, Kind kind, const FloodHost& host, const TempDir& dir, const std::string& line,
               const char* clock) {
  ASSERT_TRUE(kiv.start({KIV_BINARY, line, "--console=h19", clock, "t", "cap.txt"}, dir.path));
  if (kind == MODEM) {
    ASSERT_TRUE(kiv.wait_for("Term Receiving", 10000)) << kiv.output;
    kiv.type("ATDT 127.0.0.1:" + host.port + "\r");
  }
}

void leave_kiv(PtySession& kiv) {
  kiv.type("\x1dl");  // INSLINE
  ASSERT_TRUE(kiv.wait_for(">>>a:", 10000));
  kiv.type("close\r");
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(10000), 0);
}

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The capture file holds the text whole (after the modem's own lines).
void expect_captured(const TempDir& dir, Kind kind, const std::string& expect) {
  std::string got = dir.read("cap.txt");
  size_t at = got.find("00000000 the");
  ASSERT_NE(at, std::string::npos);
  if (kind != MODEM) {
    EXPECT_EQ(at, 0u);
  }
  EXPECT_EQ(got.size() - at, expect.size());
  EXPECT_TRUE(got.compare(at, std::string::npos, expect) == 0) << "capture file differs";
}

const char* kind_name(Kind kind) {
  static const char* const names[] = {"exec", "pipe", "tcp", "telnet", "modem", "pty_device"};
  return names[kind];
}

class PacedHost : public ::testing::TestWithParam<Kind> {};

// A host paced at 1 MB/s that obeys XOFF: kiv holds it at the ring's end
// about every 30 KB, and each hold ends once the ring is written and the
// line has gone quiet for a moment, not after the longest pause (about
// 1.1 s at --clock=1). Every byte reaches the capture file.
TEST_P(PacedHost, EachHoldEndsOnceTheRingIsWritten) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  Kind kind = GetParam();
  TempDir dir;
  ASSERT_TRUE(make_flood_text(dir, 1));
  std::vector<std::string> options = {"--rate", "1000000", "--log", "host.log", "--answer"};
  FloodHost host;
  ASSERT_TRUE(start_host(kind, dir, options, host));
  PtySession kiv;
  start_kiv(kiv, kind, host, dir, line_spec(kind, host, options), "--clock=1");
  ASSERT_TRUE(kiv.wait_for("END-OF-FLOOD", 60000)) << kiv.output.substr(0, 400);
  kiv.type("Q");
  ASSERT_TRUE(kiv.wait_for("GOT-Q", 10000));
  leave_kiv(kiv);
  EXPECT_EQ(kiv.output.find("OVERRUN"), std::string::npos);
  expect_captured(dir, kind, crlf(dir.read("flood.txt") + "GOT-Q\n") + "\x1A");

  std::string log = dir.read("host.log");
  std::vector<HostHold> held = host_holds(log);
  // 1 MiB through a ring that holds the host 2000 bytes before its end.
  EXPECT_GE(held.size(), 30u) << log;
  double longest = 0;
  for (const HostHold& p : held) {
    EXPECT_GE(p.xon, 0) << "a hold without its XON\n" << log;
    longest = std::max(longest, p.xon - p.xoff);
  }
  EXPECT_LT(longest, 0.5) << log;
  EXPECT_NE(log.find("DONE"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(LineKinds, PacedHost, ::testing::Values(EXEC, TCP, TELNET, MODEM, PTY_DEVICE),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

long peak_rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A flood of 1 MB as fast as each kind of line takes it, from a host that
// honours XOFF and from one that ignores it: every byte on the screen and
// in the capture file, no overrun, terminal mode still running, kiv's
// memory bounded.
TEST(FloodSession, OneMegabyteThroughEveryLineKindLandsWhole) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  struct Case {
    Kind kind;
    bool obey;
  } cases[] = {
      {EXEC, true}, {EXEC, false}, {PIPE, true},  {PIPE, false},
      {TCP, true},  {TCP, false},  {MODEM, true}, {MODEM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + (c.obey ? ", obeys XOFF" : ", ignores XOFF"));
    TempDir dir;
    ASSERT_TRUE(make_flood_text(dir, 1));
    std::vector<std::string> options = {"--log", "host.log", "--answer"};
    if (!c.obey) options.push_back("--ignore-xoff");
    FloodHost host;
    ASSERT_TRUE(start_host(c.kind, dir, options, host));
    PtySession kiv;
    start_kiv(kiv, c.kind, host, dir, line_spec(c.kind, host, options), "--clock=0.1");
    ASSERT_TRUE(kiv.wait_for("END-OF-FLOOD", 60000)) << kiv.output.substr(0, 400);
    kiv.type("Q");
    ASSERT_TRUE(kiv.wait_for("GOT-Q", 10000)) << "terminal mode left: " << kiv.output.substr(kiv.output.size() - 200);
    long rss = peak_rss_kb(kiv.pid);
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 64 * 1024);
    leave_kiv(kiv);

    EXPECT_EQ(kiv.output.find("OVERRUN"), std::string::npos);
    std::string text = dir.read("flood.txt");
    EXPECT_NE(kiv.output.find(text.substr(text.size() - 20000)), std::string::npos) << "screen differs";
    expect_captured(dir, c.kind, crlf(text + "GOT-Q\n") + "\x1A");
    std::string log = dir.read("host.log");
    EXPECT_NE(log.find("XOFF at"), std::string::npos) << log;
    EXPECT_NE(log.find("DONE"), std::string::npos) << log;
  }
}

}  // namespace
