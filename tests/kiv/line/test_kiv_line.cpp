// kiv's line primitives on the scripted devices.
#include <gtest/gtest.h>

#include <vector>

#include "kiv/line/line.h"
#include "platform/line_rates.h"
#include "tests/support/scripted.h"

namespace {

struct KivLine : ::testing::Test {
  Scripted* s = nullptr;
  void SetUp() override {
    s = &install_scripted();
    serial_ports = {PORT_DATA, PORT_STATUS};
  }
  void TearDown() override { uninstall_scripted(); }
};

// The line is looked at before any waiting, so even a read of 0 ticks returns a byte that is
// already there.
TEST_F(KivLine, WaitingByteCostsNoTick) {
  s->remote = "A";
  EXPECT_EQ(line_read(0), 'A');
  s->remote = "B";
  EXPECT_EQ(line_read(5), 'B');
  EXPECT_EQ(s->waited_us, 0);
}

TEST_F(KivLine, TicksRunOut) {
  // 130 is more than a signed byte can hold, so a tick count narrowed to 8 bits would fail here.
  for (int ticks : {0, 1, 3, 130}) {
    s->waited_us = 0;
    EXPECT_EQ(line_read(static_cast<int16_t>(ticks)), LINE_TIMEOUT) << ticks;
    EXPECT_EQ(s->waited_us, ticks * TICK_US) << ticks;
  }
  s->waited_us = 0;
  // A negative count behaves like 0: it times out without waiting.
  EXPECT_EQ(line_read(-1), LINE_TIMEOUT);
  EXPECT_EQ(s->waited_us, 0);
}

TEST_F(KivLine, ByteArrivingDuringTheTicks) {
  // Due shortly after the second tick, so the read must return by the fourth and not use up all
  // ten.
  s->timed_remote = {{2 * TICK_US + 50000, "Z"}};
  EXPECT_EQ(line_read(10), 'Z');
  EXPECT_LE(s->waited_us, 4 * TICK_US);
  s->timed_remote = {{100 * TICK_US, "late"}};
  s->waited_us = 0;
  EXPECT_EQ(line_read(3), LINE_TIMEOUT);
}

// A key press gives the same result as a timeout, and that key is consumed. When a byte is waiting
// too, the byte is returned and the key stays for the next reader.
TEST_F(KivLine, KeyEndsTheReadAndIsGone) {
  s->keys = "xy";
  EXPECT_EQ(line_read(100), LINE_TIMEOUT);
  EXPECT_EQ(s->keys, "y");
  EXPECT_EQ(s->waited_us, 0);
  // A byte wins over a key.
  s->remote = "R";
  EXPECT_EQ(line_read(100), 'R');
  EXPECT_EQ(s->keys, "y");
}

TEST_F(KivLine, KeyPressedDuringTheWait) {
  int waits = 0;
  // The key appears only at the third wait, so the keyboard has to be polled during the wait and
  // not just at its start.
  s->on_wait = [&](Scripted& sc, long) {
    if (++waits == 3) sc.keys = "k";
  };
  EXPECT_EQ(line_read(50), LINE_TIMEOUT);
  EXPECT_TRUE(s->keys.empty());
  EXPECT_LT(s->waited_us, 50 * TICK_US);
}

TEST_F(KivLine, SendAndPurge) {
  line_send(0x00);
  line_send(0xFF);
  // The length is given because the string starts with a NUL.
  EXPECT_EQ(s->sent, std::string("\x00\xff", 2));
  s->remote = "stale";
  line_purge();
  EXPECT_TRUE(s->remote.empty());
  EXPECT_EQ(s->flushes, 1);
}

// Both mode bytes go to port EEh one after the other, so their order is part of the check. The low
// four bits of the second are the rate's index in LINE_RATES.
TEST_F(KivLine, SetLineRateWritesTheRegisters) {
  using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
  struct Case {
    unsigned rate;
    uint8_t mode1, mode2;
  } cases[] = {{45, 0x8E, 0x30},  {50, 0x8E, 0x31},   {110, 0xCE, 0x33},
               {300, 0x4E, 0x36}, {2000, 0x4E, 0x3A}, {19200, 0x4E, 0x3E}};
  for (auto& c : cases) {
    s->ports.clear();
    line_rate = 0;
    EXPECT_EQ(set_line_rate(c.rate), 0) << c.rate;
    Writes want = {{0xEF, 0x32}, {0xEE, c.mode1}, {0xEE, c.mode2}, {0xEF, 0x37}};
    EXPECT_EQ(s->ports, want) << c.rate;
    EXPECT_EQ(line_rate, c.rate);
  }
}

// 38400 is in the table but still refused, and 301 is not rounded to 300. A refusal writes no port
// and keeps the old line_rate.
TEST_F(KivLine, UnsettableRatesChangeNothing) {
  for (unsigned rate : {38400u, 0u, 1u, 57600u, 301u}) {
    s->ports.clear();
    line_rate = 1200;
    EXPECT_EQ(set_line_rate(rate), -1) << rate;
    EXPECT_TRUE(s->ports.empty()) << rate;
    EXPECT_EQ(line_rate, 1200);
  }
}

TEST_F(KivLine, ReadLineRateTakesModeRegister2) {
  for (uint8_t code : {0, 3, 13, 15}) {
    int mode_reads = 0;
    s->on_port_in = [&](uint8_t port) -> uint8_t {
      if (port != PORT_MODE) return 0;
      // The port gives mode register 1 on the first read and register 2 on the next. Taking the
      // code from the first would give 14, which is not among the codes tried.
      return ++mode_reads == 1 ? 0x4E : static_cast<uint8_t>(0x30 | code);
    };
    read_line_rate();
    EXPECT_EQ(line_rate, LINE_RATES[code]);
  }
  EXPECT_EQ(LINE_RATES[15], 38400);
}

TEST_F(KivLine, DropDtrAndHangUp) {
  drop_dtr();
  std::vector<std::pair<uint8_t, uint8_t>> want = {{0xEF, 0x39}};
  EXPECT_EQ(s->ports, want);

  s->ports.clear();
  s->screen.clear();
  line_rate = 1200;
  hang_up();
  // One write drops DTR and the other four are those of set_line_rate. The pause between them
  // shows as 100 * 60 - 1 = 5999 NULs.
  ASSERT_EQ(s->ports.size(), 5u);
  EXPECT_EQ(s->ports.front(), std::make_pair(uint8_t{0xEF}, uint8_t{0x39}));
  EXPECT_EQ(s->ports[3], std::make_pair(uint8_t{0xEE}, uint8_t{0x38}));
  EXPECT_EQ(s->ports.back(), std::make_pair(uint8_t{0xEF}, uint8_t{0x37}));
  EXPECT_EQ(s->screen, std::string(100 * 60 - 1, '\0'));

  // 38400 can only be read: the hang-up still raises DTR again.
  s->ports.clear();
  line_rate = 38400;
  hang_up();
  EXPECT_EQ(s->ports.back(), std::make_pair(uint8_t{0xEF}, uint8_t{0x37}));
}

TEST_F(KivLine, NulPause) {
  for (int units : {0, 1, 3}) {
    s->screen.clear();
    nul_pause(units);
    EXPECT_EQ(s->screen, std::string(units > 0 ? units * 60 - 1 : 0, '\0')) << units;
  }
}

}  // namespace
