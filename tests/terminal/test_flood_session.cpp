// The built kiv in terminal mode under a pseudo-terminal, its line an
// exec'd host that floods it and honours XOFF and XON.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/pty_session.h"

namespace {

// The directory lives as long as the object: the constructor makes it under a unique name, and the
// destructor removes it with its contents.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kivflood.XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so the template has to be a writable
    // array and not a string literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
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
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  {
    std::ofstream f(dir.path + "/host.py");
    f << HOST;
  }
  PtySession kiv;
  // The program starts in the temporary directory, so host.py, host.log and flood.log are plain
  // relative names that dir.read finds later.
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
    // The host writes bare line feeds, 25 bytes a line; the capture must hold CR LF, 26 bytes a
    // line, and end in 1Ah: 8334 * 26 + 15 = 216699 bytes.
    snprintf(line, sizeof line, "line %06d of the flood\r\n", i);
    expect += line;
  }
  expect += "END-OF-FLOOD\r\n\x1A";
  std::string got = dir.read("flood.log");
  // Sizes are compared first, and the contents through EXPECT_TRUE, so a mismatch reports two
  // numbers and not two dumps of 200 KB.
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect) << "capture file differs";
  std::string log = dir.read("host.log");
  EXPECT_NE(log.find("XOFF at"), std::string::npos) << log;
  EXPECT_NE(log.find("XON at"), std::string::npos) << log;
  EXPECT_EQ(kiv.output.find("OVERRUN"), std::string::npos);
}

}  // namespace
