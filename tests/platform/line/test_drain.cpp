// What was sent just before the line goes (exit, hang-up) reaches the
// peer: a program on a pseudo-terminal or a socket pair, and a tcp peer.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/devices.h"
#include "platform/line_parts.h"
#include "platform/platform.h"
#include "tests/platform/line/line_support.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string payload(size_t size, int seed) {
  std::string s;
  for (size_t i = 0; i < size; i++) s.push_back(static_cast<char>((i * 37 + seed + (i >> 11)) & 0xFF));
  return s;
}

// The last bytes before close() or a DTR drop, every time: looped, as the
// loss was a race. A program that reads at once, and one that starts
// reading only after a while; a program on a socket pair also sees the
// end of its input (and writes "end" after what it read).
TEST(Drain, ProgramGetsEveryByteBeforeTheHangUp) {
  char dir[] = "/tmp/kivdrain.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/o.log";
  struct Case {
    const char* kind;
    const char* before;  // what the program does before it reads
    bool by_dtr;         // hung up by the program (bye), else the line is closed (exit)
    size_t size;
    int rounds;
  };
  const Case cases[] = {
      {"exec", "", false, 20, 5},
      {"pipe", "", false, 20, 5},
      {"exec", "", true, 20, 5},
      {"pipe", "", true, 20, 5},
      {"exec", "", false, 143000, 5},
      {"pipe", "", false, 143000, 5},
      {"exec", "", true, 143000, 5},
      {"exec", "sleep 0.3;", false, 20, 10},
      {"pipe", "sleep 0.3;", false, 20, 10},
      {"exec", "sleep 0.3;", true, 20, 10},
      {"pipe", "sleep 0.3;", true, 20, 10},
      {"pipe", "sleep 0.3;", false, 143000, 3},
  };
  for (const Case& c : cases) {
    bool pipe = std::string(c.kind) == "pipe";
    std::string label = std::string(c.kind) + " " + c.before + (c.by_dtr ? " dtr" : " close");
    for (int round = 0; round < c.rounds; round++) {
      unlink(out.c_str());
      std::string data = payload(c.size, round);
      {
        // The pty takes every byte value in raw mode; cat writes them on.
        std::string command = std::string(c.before) + "cat > " + out;
        if (pipe) command += "; echo end >> " + out;
        OpenLine l(std::string(c.kind) + ":" + command);
        ASSERT_EQ(l.rc, 0) << l.error;
        send_text(data);
        if (c.by_dtr) port_out(PORT_COMMAND, 0x35);  // DTR off
      }
      std::string want = pipe ? data + "end\n" : data;
      std::string got = read_file(out);
      ASSERT_EQ(got.size(), want.size()) << label << " round " << round;
      ASSERT_TRUE(got == want) << label << " round " << round << ": the bytes differ";
    }
  }
  unlink(out.c_str());
  rmdir(dir);
}

// A pseudo-terminal used as a serial device: what was sent waits at the
// other side, which reads it after we closed.
TEST(Drain, PseudoTerminalDeviceKeepsWhatWasSent) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  std::string data = payload(3000, 9);
  {
    OpenLine l(ttyname(slave));
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text(data);
  }
  close(slave);
  EXPECT_TRUE(read_socket(master, data.size(), 2000) == data);
  close(master);
}

// A tcp peer reads to the end of the stream: nothing cut by a reset.
TEST(Drain, TcpPeerSeesEveryByteThenTheEnd) {
  std::string data = payload(300000, 5);
  Listener listener;
  std::string got;
  std::thread peer([&] {
    int c = listener.accept_one(5000);
    if (c < 0) return;
    write_socket(c, std::string(100000, 'x'));  // unread by us when we close
    got = read_socket(c, data.size() + 1, 10000);
    close(c);
  });
  {
    OpenLine l("tcp:127.0.0.1:" + std::to_string(listener.port));
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text(data);
  }
  peer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A program that never reads does not hold the exit for long, with bytes
// still in our queue (the pseudo-terminal holds less than sent) or in the
// kernel's.
TEST(Drain, ProgramThatNeverReadsIsLeftAfterTheDrainTime) {
  double saved = clock_factor;
  clock_factor = 0.01;  // the flush gives up on the stalled peer soon
  for (const char* spec : {"exec:sleep 30", "pipe:sleep 30"}) {
    OpenLine* l = new OpenLine(spec);
    ASSERT_EQ(l->rc, 0) << l->error;
    send_text(std::string(60000, 'z'));  // within the transmit queue: the sender is not held
    line::flush();
    long long start = line::now_us();
    delete l;
    long long took = line::now_us() - start;
    EXPECT_LT(took, 4000000) << spec;
  }
  clock_factor = saved;
}

}  // namespace
