// The built-in modem answering calls (--listen): rings, ATA and
// auto-answer, the busy line, hang-ups from either side, telnet callers.
// The clock runs at 0.02, so a ring cycle is 60 ms.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kiv/line/line.h"
#include "platform/line_parts.h"
#include "platform/platform.h"
#include "tests/platform/line/line_support.h"
#include "tests/support/loopback.h"

namespace {

const char BUSY[] = "BUSY: the line is in use, call again later\r\n";

std::string rings(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "\r\nRING\r\n";
  return s;
}

struct Answering : ::testing::Test {
  double saved_clock = 1;
  int port = 0;
  std::vector<int> callers;
  void SetUp() override {
    saved_clock = clock_factor;
    clock_factor = 0.02;
    port = closed_port();
    line::modem_set_listen(std::to_string(port));  // 127.0.0.1 by default
    std::string error;
    ASSERT_EQ(line::open("modem", error), 0) << error;
    modem_flush();
    ASSERT_EQ(command("ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  }
  void TearDown() override {
    line::close();
    line::modem_set_listen("");
    clock_factor = saved_clock;
    for (int fd : callers) close(fd);
  }
  std::string command(const std::string& text, const std::string& until) {
    send_text(text);
    return receive_until(until, 3000);
  }
  int caller() {
    int fd = connect_loopback(port);
    if (fd >= 0) callers.push_back(fd);
    return fd;
  }
  // What a further caller hears before it is closed (the line serviced
  // meanwhile).
  std::string busy_heard() {
    int fd = caller();
    idle(400);
    std::string heard = read_socket(fd, 100, 1000);
    if (!sees_close(fd, 100)) heard += "[not closed]";
    return heard;
  }
  // Every byte value both ways on a raw call.
  void data_flows(int fd) {
    write_socket(fd, all_byte_values());
    EXPECT_EQ(receive(256), all_byte_values());
    send_text(all_byte_values());
    line::flush();
    EXPECT_EQ(read_socket(fd, 256), all_byte_values());
  }
};

TEST_F(Answering, AutoAnswerAfterS0Rings) {
  for (int n : {1, 2, 3}) {
    command("ATS0=" + std::to_string(n) + "\r", "OK\r\n");
    int fd = caller();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_until("CONNECT 9600\r\n"), rings(n) + "\r\nCONNECT 9600\r\n") << n;
    EXPECT_NE(line::port_read(PORT_STATUS) & 0x40, 0) << "carrier";
    data_flows(fd);
    close(fd);
    callers.clear();
    EXPECT_EQ(receive_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << "the caller hung up";
    EXPECT_EQ(line::port_read(PORT_STATUS) & 0x40, 0);
  }
}

TEST_F(Answering, RingsUntilAta) {
  int fd = caller();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(receive_until(rings(4)), rings(4)) << "S0=0: it rings on";
  EXPECT_EQ(command("ATS1?\r", "OK\r\n"), "\r\n004\r\n\r\nOK\r\n") << "S1 counts the rings";
  EXPECT_EQ(command("ATA\r", "CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");
  send_text("ATS1?\r");
  line::flush();
  EXPECT_EQ(read_socket(fd, 6), "ATS1?\r") << "online: a command is data";
  EXPECT_EQ(receive(100, 50), "");
  data_flows(fd);
}

TEST_F(Answering, CallerWhoHangsUpWhileRingingStopsIt) {
  int fd = caller();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(receive_until(rings(1)), rings(1));
  close(fd);
  callers.clear();
  idle(200);
  std::string more = receive(100, 0);
  EXPECT_LE(more.size(), rings(1).size()) << "at most the ring already due: " << more;
  EXPECT_EQ(command("ATA\r", "CARRIER\r\n"), "\r\nNO CARRIER\r\n");
}

// A caller while the line rings, is up, or waits behind +++ hears the
// busy text and is closed; the call in progress goes on.
TEST_F(Answering, SecondCallerHearsTheBusyText) {
  int first = caller();
  ASSERT_GE(first, 0);
  receive_until(rings(1));
  EXPECT_EQ(busy_heard(), BUSY) << "while ringing";

  command("ATA\r", "CONNECT 9600\r\n");
  EXPECT_EQ(busy_heard(), BUSY) << "while the call is up";
  data_flows(first);

  idle(60);
  send_text("+++");
  EXPECT_EQ(receive_until("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(read_socket(first, 3), "+++") << "the escape goes out as data";
  EXPECT_EQ(busy_heard(), BUSY) << "while the call waits behind +++";
  send_text("ATO\r");
  EXPECT_EQ(receive(100, 50), "");
  data_flows(first);
  EXPECT_EQ(line::last_notice(), "a second caller was told the line is busy");
}

// Dialling out while a caller rings: the caller hears the busy line at
// its next ring, and the call dialled stays up.
TEST_F(Answering, DiallingOutWhileACallerRings) {
  int ringing = caller();
  ASSERT_GE(ringing, 0);
  receive_until(rings(1));
  Listener remote;
  EXPECT_NE(command("ATDT127.0.0.1:" + std::to_string(remote.port) + "\r", "CONNECT 9600\r\n").find("CONNECT"),
            std::string::npos);
  int far = remote.accept_one();
  ASSERT_GE(far, 0);
  idle(100);
  EXPECT_EQ(read_socket(ringing, 100, 1000), BUSY) << "at its next ring";
  EXPECT_EQ(receive(100, 50), "") << "no RING during the call";
  send_text("out");
  line::flush();
  EXPECT_EQ(read_socket(far, 3), "out");
  close(far);
}

// Each way of hanging up closes the caller's socket.
TEST_F(Answering, HangUpClosesTheCaller) {
  struct Case {
    const char* what;
    void (*hang_up)();
    const char* said;
  } cases[] = {
      {"+++ ATH",
       [] {
         idle(60);
         send_text("+++");
         receive_until("OK\r\n");
         send_text("ATH\r");
       },
       "\r\nOK\r\n"},
      {"DTR off", [] { drop_dtr(); }, "\r\nNO CARRIER\r\n"},
      {"kiv's hang-up", [] { hang_up(); }, "\r\nNO CARRIER\r\n"},
  };
  command("ATS0=1\r", "OK\r\n");
  for (const Case& c : cases) {
    int fd = caller();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(receive_until("CONNECT 9600\r\n"), rings(1) + "\r\nCONNECT 9600\r\n") << c.what;
    c.hang_up();
    EXPECT_EQ(receive_until(c.said), c.said) << c.what;
    EXPECT_TRUE(sees_close(fd)) << c.what;
    set_line_rate(9600);  // DTR on again
    modem_flush();
  }
}

// A caller that opens with telnet negotiation is spoken telnet to: our
// offers, 0xFF doubled, BREAK as IAC BRK; its BINARY requests agree with
// our offers, so they get no answer.
TEST_F(Answering, TelnetCallerIsAnsweredAsTelnet) {
  command("ATS0=1\r", "OK\r\n");
  int fd = caller();
  ASSERT_GE(fd, 0);
  write_socket(fd, std::string("\xff\xfd\x00\xff\xfb\x00\xff\xfd\x03\xff\xfb\x03hi\xff\xff", 16));
  EXPECT_EQ(receive_until("CONNECT 9600\r\n"), rings(1) + "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(receive(3), "hi\xff");
  send_text("\xff");
  send_break();
  send_text("\r");
  line::flush();
  EXPECT_EQ(read_socket(fd, 17), std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03"
                                             "\xff\xff\xff\xf3\r",
                                             17));
}

TEST(AnsweringSetUp, BadListenAddressesAreRefused) {
  Listener taken;
  struct Case {
    std::string spec;
    const char* error;
  } cases[] = {
      {"telnet", "--listen: want [ADDRESS:]PORT, not telnet"},
      {"127.0.0.1:", "--listen: want [ADDRESS:]PORT, not 127.0.0.1:"},
      {std::to_string(taken.port), "--listen: cannot listen on "},
  };
  for (const Case& c : cases) {
    line::modem_set_listen(c.spec);
    std::string error;
    EXPECT_EQ(line::open("modem", error), -1) << c.spec;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.spec << ": " << error;
    line::close();
  }
  line::modem_set_listen("");
}

}  // namespace
