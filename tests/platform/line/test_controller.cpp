// The serial controller's registers and a serial device behind them
// (a pseudo-terminal stands in for the device).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kiv/line/line.h"
#include "platform/platform.h"
#include "tests/platform/line/line_support.h"
#include "tests/support/pty_pair.h"

unsigned pty_speed(int fd);

namespace {

tcflag_t pty_cflag(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return 0;
  return t.c_cflag;
}

using Pty = PtyPair;

TEST(Controller, ModePointerAndRateReadBack) {
  OpenLine l("loopback");
  ASSERT_EQ(l.rc, 0);
  serial_ports = {PORT_DATA, PORT_STATUS};
  read_line_rate();
  EXPECT_EQ(line_rate, 9600) << "the line starts at 9600";
  for (unsigned rate : {45u, 110u, 300u, 2000u, 19200u}) {
    ASSERT_EQ(set_line_rate(rate), 0);
    line_rate = 0;
    read_line_rate();
    EXPECT_EQ(line_rate, rate);
  }
  // A command register read points back at mode register 1.
  port_in(PORT_MODE);
  port_in(PORT_COMMAND);
  EXPECT_EQ(port_in(PORT_MODE), 0x4E);
  EXPECT_EQ(port_in(PORT_MODE) & 0x0F, 14);
}

TEST(Controller, AuxConfigReachesTheSameSettings) {
  OpenLine l("loopback");
  ASSERT_EQ(l.rc, 0);
  serial_ports = {PORT_DATA, PORT_STATUS};
  set_line_rate(1200);
  AuxConfig c;
  device_vectors.aux_status(2, 1, c.bytes);
  EXPECT_EQ(c.bytes[AUX_RATE], 8);
  EXPECT_EQ(c.bytes[AUX_FORMAT], 0x4C);
  modem_config(AUX_RATE, 12);
  modem_config(AUX_FORMAT, 0x78);
  port_in(PORT_COMMAND);
  EXPECT_EQ(port_in(PORT_MODE) & 0xFC, 0x78);
  EXPECT_EQ(port_in(PORT_MODE) & 0x0F, 12);
  read_line_rate();
  EXPECT_EQ(line_rate, 4800);
}

TEST(Controller, LoopbackCarriesDataAndTicksTakeScaledTime) {
  OpenLine l("loopback");
  ASSERT_EQ(l.rc, 0);
  modem_out('q');
  EXPECT_EQ(line_read(0), 'q');
  double saved = clock_factor;
  clock_factor = 0.01;  // a tick is 1 ms
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_EQ(line_read(50), LINE_TIMEOUT);
  clock_gettime(CLOCK_MONOTONIC, &b);
  clock_factor = saved;
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 2000);
}

TEST(SerialDevice, RateAndFormatReachTheDevice) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  OpenLine l(pty.path);
  ASSERT_EQ(l.rc, 0) << l.error;
  serial_ports = {PORT_DATA, PORT_STATUS};
  struct Case {
    unsigned rate;
    bool two_stop;
  } cases[] = {{45, true}, {110, true}, {300, false}, {2000, false}, {19200, false}};
  for (auto& c : cases) {
    ASSERT_EQ(set_line_rate(c.rate), 0);
    EXPECT_EQ(pty_speed(pty.slave), c.rate) << c.rate;
    EXPECT_EQ((pty_cflag(pty.slave) & CSTOPB) != 0, c.two_stop) << c.rate;
    EXPECT_EQ(pty_cflag(pty.slave) & CSIZE, static_cast<tcflag_t>(CS8));
  }
  // A format change keeps a custom rate.
  ASSERT_EQ(set_line_rate(2000), 0);
  modem_config(AUX_FORMAT, 0xCC);
  EXPECT_EQ(pty_speed(pty.slave), 2000u);
  EXPECT_NE(pty_cflag(pty.slave) & CSTOPB, 0u);
  // A pseudo-terminal is always 8 bits without parity: 7E1 is refused
  // by the device and the line goes on as it was.
  modem_config(AUX_FORMAT, 0x78);
  modem_config(AUX_FORMAT, 0x4C);

  // Raw 8-bit data both ways.
  send_text(all_byte_values());
  line::flush();
  std::string got;
  for (int i = 0; i < 100 && got.size() < 256; i++) {
    char buffer[512];
    ssize_t n = read(pty.master, buffer, sizeof buffer);
    if (n > 0)
      got.append(buffer, static_cast<size_t>(n));
    else
      usleep(10000);
  }
  EXPECT_EQ(got, all_byte_values());
  std::string back = all_byte_values();
  ASSERT_EQ(write(pty.master, back.data(), back.size()), 256);
  EXPECT_EQ(receive(256), back);
}

TEST(SerialDevice, ExclusiveAndRestored) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  struct termios before;
  tcgetattr(pty.slave, &before);
  unsigned speed_before = pty_speed(pty.slave);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    OpenLine l(pty.path);
    ASSERT_EQ(l.rc, 0) << l.error;
    struct termios during;
    tcgetattr(pty.slave, &during);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_oflag & OPOST);
    std::string error;
    line::close();
    l.rc = line::open(pty.path, error);  // reopening after close works
    EXPECT_EQ(l.rc, 0) << error;
    serial_ports = {PORT_DATA, PORT_STATUS};
    set_line_rate(2000);  // a custom rate is undone too
    modem_config(AUX_FORMAT, 0xCC);
  }
  EXPECT_EQ(pty_speed(pty.slave), speed_before);
  int exclusive = -1;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "others may open the device after us";
  struct termios after;
  tcgetattr(pty.slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(SerialDevice, BreakBitHoldsABreak) {
  Pty pty;
  OpenLine l(pty.path);
  ASSERT_EQ(l.rc, 0) << l.error;
  // A pty takes TIOCSBRK without effect; the command must not disturb the line.
  send_break();
  send_text("ok");
  line::flush();
  char buffer[8];
  usleep(20000);
  EXPECT_EQ(read(pty.master, buffer, sizeof buffer), 2);
}

}  // namespace

namespace {

// A board at 115200 bit/s: the device is pinned there, whatever the
// program's rate commands say; the registers show the nearest table rate.
TEST(SerialDevice, PinnedRateStaysWhateverTheProgramSets) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  OpenLine l(pty.path + "@115200");
  ASSERT_EQ(l.rc, 0) << l.error;
  serial_ports = {PORT_DATA, PORT_STATUS};
  EXPECT_EQ(pty_speed(pty.slave), 115200u);
  read_line_rate();
  EXPECT_EQ(line_rate, 38400u);
  ASSERT_EQ(set_line_rate(1200), 0);
  EXPECT_EQ(pty_speed(pty.slave), 115200u);
  EXPECT_EQ(line_rate, 1200u);
}

TEST(SerialDevice, BadPinnedRateIsRefusedAtOpen) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  for (std::string bad : {"@", "@fast", "@0", "@12345678"}) {
    std::string error;
    EXPECT_EQ(line::open(pty.path + bad, error), -1) << bad;
    EXPECT_NE(error.find("--line"), std::string::npos) << error;
  }
}

}  // namespace

namespace {

// A device that goes away (the far end of the pty closed) is a line gone
// for good; before that it is not.
TEST(SerialDevice, DeviceThatGoesAwayIsGone) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  OpenLine l(pty.path);
  ASSERT_EQ(l.rc, 0) << l.error;
  close(pty.slave);  // ours is open; the test's copy is not needed
  pty.slave = -1;
  ASSERT_EQ(write(pty.master, "last", 4), 4);
  EXPECT_EQ(receive(4), "last");
  EXPECT_EQ(modem_gone(), 0);
  close(pty.master);
  pty.master = -1;
  idle(200);
  EXPECT_NE(modem_gone(), 0);
}

}  // namespace
