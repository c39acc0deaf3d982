// What was sent just before the line goes (exit, hang-up) reaches the
// peer: a program on a pseudo-terminal or a socket pair, and a tcp peer.
#include <gtest/gtest.h>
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
// loss was a race.
TEST(Drain, ProgramGetsEveryByteBeforeTheHangUp) {
  char dir[] = "/tmp/kivdrain.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/o.log";
  struct Case {
    const char* kind;
    bool by_dtr;   // hung up by the program (bye), else the line is closed (exit)
    size_t size;
  };
  const Case cases[] = {{"exec", false, 20}, {"pipe", false, 20}, {"exec", true, 20}, {"pipe", true, 20},
                        {"exec", false, 143000}, {"pipe", false, 143000}, {"exec", true, 143000}};
  for (const Case& c : cases) {
    for (int round = 0; round < 5; round++) {
      unlink(out.c_str());
      std::string data = payload(c.size, round);
      {
        // The pty takes every byte value in raw mode; cat writes them on.
        OpenLine l(std::string(c.kind) + ":cat > " + out);
        ASSERT_EQ(l.rc, 0) << l.error;
        send_text(data);
        if (c.by_dtr) port_out(PORT_COMMAND, 0x35);  // DTR off
      }
      std::string got = read_file(out);
      ASSERT_EQ(got.size(), data.size()) << c.kind << (c.by_dtr ? " dtr" : " close") << " round " << round;
      ASSERT_TRUE(got == data) << c.kind << " round " << round << ": the bytes differ";
    }
  }
  unlink(out.c_str());
  rmdir(dir);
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

// A program that never reads does not hold the exit for long.
TEST(Drain, ProgramThatNeverReadsIsLeftAfterTheDrainTime) {
  double saved = clock_factor;
  clock_factor = 0.01;  // the send gives up on the stalled peer soon
  OpenLine* l = new OpenLine("pipe:sleep 30");
  ASSERT_EQ(l->rc, 0) << l->error;
  send_text(std::string(600000, 'z'));
  long long start = line::now_us();
  delete l;
  long long took = line::now_us() - start;
  EXPECT_LT(took, 4000000);
  clock_factor = saved;
}

}  // namespace
