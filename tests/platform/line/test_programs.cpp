// exec:, pipe: and tcp: lines carry every byte value; the end of the
// peer is a hang-up.
#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "platform/platform.h"
#include "tests/platform/line/line_support.h"
#include "tests/support/scratch.h"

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

// A program that sends and then only looks at the status for the answer
// (no wait) still gets its bytes out and the answer in.
TEST(ProgramLine, StatusPollingAloneSendsAndReceives) {
  OpenLine l("pipe:cat");
  ASSERT_EQ(l.rc, 0) << l.error;
  for (char c : std::string("ping")) modem_out(static_cast<uint8_t>(c));
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::string got;
  do {
    while (modem_pending()) got += static_cast<char>(modem_in());
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (got.size() < 4 && now.tv_sec - start.tv_sec < 5);
  EXPECT_EQ("ping", got);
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

namespace {

// The status word says when the line is gone for good, once the peer's
// last bytes are taken; a live line and the loopback never say it.
TEST(LineGone, EveryKindOfEnd) {
  for (const char* spec : {"exec:printf end", "pipe:printf end", "tcp", "modem", "loopback"}) {
    std::string kind = spec;
    Listener listener;
    std::thread peer;
    std::string line_spec = spec;
    if (kind == "tcp" || kind == "modem") {
      peer = std::thread([&] {
        int c = listener.accept_one(5000);
        if (c < 0) return;
        write_socket(c, "end");
        usleep(100000);
        close(c);
      });
      if (kind == "tcp") line_spec = "tcp:127.0.0.1:" + std::to_string(listener.port);
    }
    {
      OpenLine l(line_spec);
      ASSERT_EQ(l.rc, 0) << spec << ": " << l.error;
      EXPECT_EQ(modem_gone(), 0) << spec << ": gone at the start";
      if (kind == "modem") {
        send_text("ATE0DT tcp:127.0.0.1:" + std::to_string(listener.port) + "\r");
        ASSERT_NE(receive_until("CONNECT", 5000).find("CONNECT"), std::string::npos);
        receive_until("\n", 1000);
        EXPECT_EQ(modem_gone(), 0) << spec << ": online";
      }
      if (kind == "loopback") {
        send_text("end");
      }
      EXPECT_EQ(receive(3), "end") << spec;
      idle(400);
      if (kind == "loopback") {
        EXPECT_EQ(modem_gone(), 0) << spec;
      } else {
        EXPECT_NE(modem_gone(), 0) << spec;
      }
      if (kind == "modem") {
        // A new dial is a new call.
        modem_flush();
        send_text("ATDT tcp:127.0.0.1:" + std::to_string(closed_port()) + "\r");
        EXPECT_EQ(modem_gone(), 0) << "after a new dial";
      }
    }
    if (peer.joinable()) peer.join();
  }
}

}  // namespace

namespace {

// A program on a socket pair that fails is told with the last line of
// its standard error; one that ends well is told without it.
TEST(ProgramLine, FailureShowsTheLastErrorLine) {
  struct Case {
    const char* spec;
    const char* notice;
  };
  const Case cases[] = {
      {"pipe:echo starting >&2; echo 'rx: cannot open /abs/path: No such file' >&2; exit 3",
       "the program on the line ended with code 3: rx: cannot open /abs/path: No such file"},
      {"pipe:echo chatter >&2; exit 0", "the program on the line ended with code 0"},
      {"pipe:exec kivnosuchprogram", "the program on the line ended with code 127: "},
      {"pipe:printf 'half a line' >&2; kill -9 $$", "the program on the line was ended by signal 9: half a line"},
  };
  for (const Case& c : cases) {
    OpenLine l(c.spec);
    ASSERT_EQ(l.rc, 0) << c.spec << ": " << l.error;
    for (int i = 0; i < 100 && line::fd() >= 0; i++) idle(20);
    EXPECT_EQ(line::last_notice().rfind(c.notice, 0), 0u) << c.spec << ": " << line::last_notice();
  }
  // Much more error output than a pipe holds does not stop the program.
  OpenLine l("pipe:head -c 300000 /dev/zero | tr '\\0' x >&2; echo; echo done");
  ASSERT_EQ(l.rc, 0) << l.error;
  EXPECT_EQ(receive(6, 10000), "\ndone\n");
}

// A program that says how many bytes it expects (the rest of a block)
// gets them whole and in order in fewer wake-ups than the pieces they
// came in; one that says nothing gets the same bytes.
TEST(ProgramLine, ExpectedBytesComeInFewerWakeUps) {
  const char* spec =
      "pipe:python3 -c 'import os,time\n"
      "for i in range(16): os.write(1, bytes([65 + i]) * 64); time.sleep(0.005)'";
  for (bool expect : {true, false}) {
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << l.error;
    if (expect) modem_expect(1024);
    std::string got;
    int wakes = 0;
    while (got.size() < 1024 && wakes < 200) {
      if (modem_ready()) {
        got.push_back(static_cast<char>(modem_in()));
        continue;
      }
      device_wait(TICK_US, WAKE_ANY);
      wakes++;
    }
    std::string want;
    for (int i = 0; i < 16; i++) want += std::string(64, static_cast<char>(65 + i));
    EXPECT_EQ(got, want) << expect;
    if (expect) {
      EXPECT_LT(wakes, 10);  // sixteen pieces, and about as many without
    }
  }
}

}  // namespace

namespace {

// A receiver on a pseudo-terminal that writes its ACK, is still busy a
// moment, and then flushes its input: each block sent on the ACK arrives
// after the flush and is read whole.
TEST(ProgramLine, BlockAfterAnAckOutlivesTheReceiversFlush) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchDir dir("kivack");
  std::string spec =
      "exec:python3 -c 'import os,termios,time\n"
      "out = open(\"" +
      dir.at("o") +
      "\", \"wb\")\n"
      "for i in range(20):\n"
      "  os.write(1, b\"\\x06\")\n"
      "  end = time.monotonic() + 0.0005\n"
      "  while time.monotonic() < end: pass\n"
      "  termios.tcflush(0, termios.TCIFLUSH)\n"
      "  block = b\"\"\n"
      "  while len(block) < 64: block += os.read(0, 64 - len(block))\n"
      "  out.write(block)\n"
      "out.close()'";
  std::string sent;
  {
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << l.error;
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(receive(1, 3000), "\x06") << "block " << i << " was thrown away";
      std::string block(64, static_cast<char>('A' + i));
      send_text(block);
      sent += block;
    }
  }
  EXPECT_EQ(dir.read("o"), sent);
}

}  // namespace
