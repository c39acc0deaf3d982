// The built kiv in terminal mode under a pseudo-terminal, its line an
// exec'd host that floods it and honours XOFF and XON.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

struct TempDir : ScratchDir {
  TempDir() : ScratchDir("kivflood") {}
};

// Sends 200 KB of numbered lines in small paced chunks, stops on XOFF,
// goes on at XON, and logs the flow control it saw.
const char HOST[] = R"(import os, select, sys, time, tty
tty.setraw(0)
data = b''.join(b'line %06d of the flood\n' % i for i in range(8334)) + b'END-OF-FLOOD\n'
log = open('host.log', 'w')
at, stopped = 0, False
while at < len(data):
    r, _, _ = select.select([0], [], [], 1.0 if stopped else 0)
    if r:
        for c in os.read(0, 256):
            if c == 0x13:
                stopped = True
                log.write('XOFF at %d\n' % at)
            elif c == 0x11:
                stopped = False
                log.write('XON at %d\n' % at)
        log.flush()
    if stopped:
        continue
    at += os.write(1, data[at:at + 256])
    time.sleep(0.002)
log.write('DONE\n')
log.close()
time.sleep(60)
)";

TEST(FloodSession, CaptureFileGetsEveryByteAndTheHostSeesXoffXon) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  {
    std::ofstream f(dir.path + "/host.py");
    f << HOST;
  }
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=exec:python3 host.py", "--console=h19", "--clock=0.1", "t", "flood.log"},
                        dir.path));
  ASSERT_TRUE(kiv.wait_for("END-OF-FLOOD", 60000)) << kiv.output.substr(0, 400);
  kiv.type("\x1dl");  // INSLINE
  ASSERT_TRUE(kiv.wait_for(">>>a:", 10000));
  kiv.type("close\r");
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(10000), 0);

  std::string expect;
  for (int i = 0; i < 8334; i++) {
    char line[40];
    snprintf(line, sizeof line, "line %06d of the flood\r\n", i);
    expect += line;
  }
  expect += "END-OF-FLOOD\r\n\x1A";
  std::string got = dir.read("flood.log");
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect) << "capture file differs";
  std::string log = dir.read("host.log");
  EXPECT_NE(log.find("XOFF at"), std::string::npos) << log;
  EXPECT_NE(log.find("XON at"), std::string::npos) << log;
  EXPECT_EQ(kiv.output.find("OVERRUN"), std::string::npos);
}

// Writes 1 MB of numbered lines as fast as the link takes them, then
// END-OF-FLOOD, then answers a typed Q with GOT-Q. argv: stdio or tcp
// (listens on 127.0.0.1 and writes its port to the file "port"), obey or
// ignore (XOFF and XON).
const char FLOODER[] = R"(import os, select, socket, sys, tty
mode, obey = sys.argv[1], sys.argv[2] == 'obey'
data = b''.join(b'%07d flood line of thirty-two\n' % i for i in range(32768)) + b'END-OF-FLOOD\n'
if mode == 'tcp':
    srv = socket.socket()
    srv.bind(('127.0.0.1', 0))
    srv.listen(1)
    with open('port.tmp', 'w') as f:
        f.write(str(srv.getsockname()[1]))
    os.rename('port.tmp', 'port')
    conn, _ = srv.accept()
    fin = fout = conn.fileno()
else:
    fin, fout = 0, 1
    if os.isatty(0):
        tty.setraw(0)
log = open('host.log', 'w')
at, stopped, got = 0, False, b''
while at < len(data) or b'Q' not in got:
    want_out = at < len(data) and not (obey and stopped)
    r, w, _ = select.select([fin], [fout] if want_out else [], [], 5.0)
    if r:
        chunk = os.read(fin, 4096)
        if not chunk:
            break
        for c in chunk:
            if c == 0x13:
                stopped = True
                log.write('XOFF at %d\n' % at)
            elif c == 0x11:
                stopped = False
                log.write('XON at %d\n' % at)
        if at >= len(data):
            got += chunk
    if w:
        at += os.write(fout, data[at:at + 65536])
os.write(fout, b'GOT-Q\n')
log.write('DONE\n')
log.close()
select.select([fin], [], [], 30.0)
)";

std::string flood_lines() {
  std::string text;
  for (int i = 0; i < 32768; i++) {
    char line[40];
    snprintf(line, sizeof line, "%07d flood line of thirty-two\r\n", i);
    text += line;
  }
  return text + "END-OF-FLOOD\r\n";
}

long peak_rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A flood of 1 MB through each kind of line, from a host that honours XOFF
// and from one that ignores it: every byte on the screen and in the capture
// file, no overrun, terminal mode still running, kiv's memory bounded.
TEST(FloodSession, OneMegabyteThroughEveryLineKindLandsWhole) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  enum Kind { EXEC, PIPE, TCP, MODEM };
  struct Case {
    const char* what;
    Kind kind;
    bool obey;
  } cases[] = {
      {"exec, obeys XOFF", EXEC, true},     {"exec, ignores XOFF", EXEC, false},
      {"pipe, obeys XOFF", PIPE, true},     {"pipe, ignores XOFF", PIPE, false},
      {"tcp, obeys XOFF", TCP, true},       {"tcp, ignores XOFF", TCP, false},
      {"modem, obeys XOFF", MODEM, true},   {"modem, ignores XOFF", MODEM, false},
  };
  const std::string expect = flood_lines() + "GOT-Q\r\n\x1A";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      std::ofstream f(dir.path + "/flooder.py");
      f << FLOODER;
    }
    std::string obey = c.obey ? "obey" : "ignore";
    int host = -1;
    std::string port;
    if (c.kind == TCP || c.kind == MODEM) {
      host = fork();
      ASSERT_GE(host, 0);
      if (host == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(126);
        execlp("python3", "python3", "flooder.py", "tcp", obey.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 500 && port.empty(); i++) {
        port = dir.read("port");
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_FALSE(port.empty());
    }
    std::string line;
    if (c.kind == EXEC) line = "--line=exec:python3 flooder.py stdio " + obey;
    if (c.kind == PIPE) line = "--line=pipe:python3 flooder.py stdio " + obey;
    if (c.kind == TCP) line = "--line=tcp:127.0.0.1:" + port;
    if (c.kind == MODEM) line = "--line=modem";
    PtySession kiv;
    ASSERT_TRUE(kiv.start({KIV_BINARY, line, "--console=h19", "--clock=0.1", "t", "cap.txt"}, dir.path));
    if (c.kind == MODEM) {
      ASSERT_TRUE(kiv.wait_for("Term Receiving", 10000)) << kiv.output;
      kiv.type("ATDT 127.0.0.1:" + port + "\r");
    }
    ASSERT_TRUE(kiv.wait_for("END-OF-FLOOD", 60000)) << kiv.output.substr(0, 400);
    kiv.type("Q");
    ASSERT_TRUE(kiv.wait_for("GOT-Q", 10000)) << "terminal mode left: " << kiv.output.substr(kiv.output.size() - 200);
    long rss = peak_rss_kb(kiv.pid);
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 64 * 1024);
    kiv.type("\x1dl");  // INSLINE
    ASSERT_TRUE(kiv.wait_for(">>>a:", 10000));
    kiv.type("close\r");
    kiv.type("x\r");
    EXPECT_EQ(kiv.wait_exit(10000), 0);
    if (host > 0) {
      kill(host, SIGTERM);
      waitpid(host, nullptr, 0);
    }

    EXPECT_EQ(kiv.output.find("OVERRUN"), std::string::npos);
    std::string raw = flood_lines();
    for (size_t i; (i = raw.find("\r\n")) != std::string::npos;) raw.erase(i, 1);
    EXPECT_NE(kiv.output.find(raw), std::string::npos) << "screen differs";
    std::string got = dir.read("cap.txt");
    size_t at = got.find("0000000 flood");
    ASSERT_NE(at, std::string::npos);
    if (c.kind != MODEM) {
      EXPECT_EQ(at, 0u);
    }
    EXPECT_EQ(got.size() - at, expect.size());
    EXPECT_TRUE(got.compare(at, std::string::npos, expect) == 0) << "capture file differs";
    std::string log = dir.read("host.log");
    EXPECT_NE(log.find("XOFF at"), std::string::npos) << log;
    EXPECT_NE(log.find("DONE"), std::string::npos) << log;
  }
}

}  // namespace
