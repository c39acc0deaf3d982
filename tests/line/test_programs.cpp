// exec:, pipe: and tcp: lines carry every byte value; the end of the
// peer is a hang-up.
#include <gtest/gtest.h>

#include <time.h>

#include <thread>

#include "platform/platform.h"
#include "tests/line/line_support.h"

namespace {

TEST(ProgramLine, CatReturnsEveryByteValue) {
  for (const char* spec : {"exec:cat", "pipe:cat"}) {
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << spec << ": " << l.error;
    std::string block = all_byte_values() + all_byte_values();
    send_text(block);
    EXPECT_EQ(receive(block.size()), block) << spec;
  }
}

TEST(ProgramLine, ChildExitIsHangUp) {
  for (const char* spec : {"exec:printf 'bye\\377'", "pipe:printf 'bye\\377'"}) {
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << spec << ": " << l.error;
    EXPECT_EQ(receive(4), "bye\xff") << spec;
    idle(200);
    EXPECT_EQ(line::fd(), -1) << spec;
    EXPECT_EQ(line::port_read(PORT_STATUS) & 0x40, 0) << spec << ": carrier gone";
    send_text("ignored");  // a hung-up line takes bytes without harm
    line::flush();
    EXPECT_FALSE(line::last_notice().empty()) << spec;
  }
}

TEST(ProgramLine, LargeTransferBothWaysDoesNotDeadlock) {
  // More than the pty and socket buffers hold, sent before anything is read.
  std::string block;
  for (int i = 0; i < 600000; i++) block.push_back(static_cast<char>((i * 7) & 0xFF));
  for (const char* spec : {"exec:cat", "pipe:cat"}) {
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text(block);
    line::flush();
    EXPECT_TRUE(receive(block.size(), 20000) == block) << spec;
  }
}

TEST(ProgramLine, PeerThatNeverReadsDoesNotFreezeTheProgram) {
  double saved = clock_factor;
  clock_factor = 0.01;
  {
    OpenLine l("pipe:sleep 3");
    ASSERT_EQ(l.rc, 0) << l.error;
    std::string block(4 << 20, 'z');  // far more than a socket buffer
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    send_text(block);
    for (int i = 0; i < 50; i++) device_wait(1000, 1);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_LT(ms, 1500);
    EXPECT_NE(line::fd(), -1) << "still connected";
  }
  clock_factor = saved;
}

TEST(TcpLine, RawBytesBothWays) {
  Listener server;
  std::string from_server;
  std::thread peer([&] {
    int c = server.accept_one();
    if (c < 0) return;
    from_server = read_socket(c, 256);
    write_socket(c, all_byte_values());
    close(c);
  });
  {
    OpenLine l("tcp:127.0.0.1:" + std::to_string(server.port));
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text(all_byte_values());
    line::flush();
    EXPECT_EQ(receive(256), all_byte_values());
    peer.join();
    EXPECT_EQ(from_server, all_byte_values()) << "raw tcp must not double 0xFF";
    idle(100);
    EXPECT_EQ(line::fd(), -1) << "the server's close is a hang-up";
  }
}

TEST(OpenErrors, OneLineMessage) {
  struct Case {
    std::string spec;
    std::string contains;
  } cases[] = {
      {"tcp:127.0.0.1:" + std::to_string(closed_port()), "cannot connect"},
      {"tcp:127.0.0.1", "tcp:HOST:PORT"},
      {"/dev/nonexistent-serial", "cannot open /dev/nonexistent-serial"},
      {"/dev/null", "not a serial device"},
      {"exec:", "exec:COMMAND"},
      {"carrier-pigeon", "unknown --line"},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(line::open(c.spec, error), -1) << c.spec;
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.spec << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    line::close();
  }
}

// A wait for a held host to stay quiet ends once a peer on this machine
// has read everything sent (the XOFF too) and is quiet, and counts as the
// whole time; a peer that has not read it, and an ordinary wait, run the
// whole time.
TEST(ProgramLine, HeldWaitEndsWhenThePeerHasTakenTheXoff) {
  double saved = clock_factor;
  clock_factor = 0.05;
  struct Case {
    const char* spec;
    int wake;
    bool early;
  } cases[] = {
      {"exec:cat >/dev/null", WAKE_ANY | WAKE_HELD, true},
      {"pipe:cat >/dev/null", WAKE_ANY | WAKE_HELD, true},
      {"loopback", WAKE_ANY | WAKE_HELD, true},
      {"exec:sleep 30", WAKE_ANY | WAKE_HELD, false},
      {"pipe:sleep 30", WAKE_ANY | WAKE_HELD, false},
      {"pipe:cat >/dev/null", WAKE_ANY, false},
  };
  const long wait_us = 20000000;  // one real second at this clock
  for (const Case& c : cases) {
    OpenLine l(c.spec);
    ASSERT_EQ(l.rc, 0) << c.spec << ": " << l.error;
    if (std::string(c.spec) != "loopback") send_text("\x13");
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    long counted = device_wait(wait_us, c.wake);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double real = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_GE(counted, wait_us - 100000) << c.spec;
    if (c.early)
      EXPECT_LT(real, 0.6) << c.spec;
    else
      EXPECT_GE(real, 0.95) << c.spec;
  }
  clock_factor = saved;
}

}  // namespace
