// The built-in modem: AT commands, dialing an echo server on 127.0.0.1,
// the escape with guard times (on a scaled clock), hang-ups.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kiv/line/line.h"
#include "platform/line_parts.h"
#include "platform/platform.h"
#include "tests/platform/line/line_support.h"

namespace {

// Echoes every connection until the client closes; counts the closes.
struct EchoServer {
  Listener listener;
  std::atomic<int> accepted{0}, closed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> current{-1};
  std::thread thread;
  EchoServer() {
    thread = std::thread([this] {
      while (!stop) {
        int c = listener.accept_one(50);
        if (c < 0) continue;
        accepted++;
        current = c;
        char buffer[4096];
        for (;;) {
          pollfd p{c, POLLIN, 0};
          if (poll(&p, 1, 50) == 0) {
            if (stop) break;
            continue;
          }
          ssize_t n = read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          write_socket(c, std::string(buffer, static_cast<size_t>(n)));
        }
        current = -1;
        close(c);
        closed++;
      }
    });
  }
  // The server ends the current call from its side.
  void hang_up() {
    int c = current;
    if (c >= 0) shutdown(c, SHUT_RDWR);
  }
  bool wait_closed(int count, int ms = 3000) {
    for (int i = 0; i < ms / 10 && closed < count; i++) usleep(10000);
    return closed >= count;
  }
  ~EchoServer() {
    stop = true;
    thread.join();
  }
};

// The resolver stand-in: local names and numeric addresses only, so that
// no test asks a name server.
int local_lookup(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
  addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (strcmp(host, "localhost") == 0) return getaddrinfo("127.0.0.1", port, &numeric, out);
  return getaddrinfo(host, port, &numeric, out) == 0 ? 0 : EAI_NONAME;
}

struct Modem : ::testing::Test {
  double saved_clock = 1;
  void SetUp() override {
    line::name_lookup = local_lookup;
    saved_clock = clock_factor;
    clock_factor = 0.02;  // guard time 20 ms, S7 one second
    std::string error;
    ASSERT_EQ(line::open("modem", error), 0) << error;
    modem_flush();
    serial_ports = {PORT_DATA, PORT_STATUS};
  }
  void TearDown() override {
    line::close();
    line::name_lookup = getaddrinfo;
    clock_factor = saved_clock;
  }
  std::string command(const std::string& text, const std::string& until) {
    send_text(text);
    return receive_until(until, 3000);
  }
  std::string dial(int port) { return command("ATDT 127.0.0.1:" + std::to_string(port) + "\r", "\r\n"); }
  // A guard time of silence, "+++", a guard time of silence.
  std::string escape() {
    idle(60);
    send_text("+++");
    return receive_until("OK\r\n", 3000);
  }
};

TEST_F(Modem, CommandState) {
  struct Step {
    const char* in;
    const char* out;
  } steps[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"at\r", "at\r\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"noise\r", ""},
      {"ATS7=30S12?\r", "\r\n050\r\n\r\nOK\r\n"},
      {"ATS0?S1?S2?S3?S4?S5?\r", "\r\n000\r\n\r\n000\r\n\r\n043\r\n\r\n013\r\n\r\n010\r\n\r\n008\r\n\r\nOK\r\n"},
      {"ATS0=2S0?\r", "\r\n002\r\n\r\nOK\r\n"},
      {"ATI\r", "\r\nVIRTUAL MODEM (tcp, telnet)\r\n\r\nOK\r\n"},
      {"ATS7?\r", "\r\n030\r\n\r\nOK\r\n"},
      {"AT S2=43 E0 V1 Q0 L1 M0 X4 &C1 &D2\r", "\r\nOK\r\n"},
      {"ATK\r", "\r\nERROR\r\n"},
      {"ATS99=1\r", "\r\nERROR\r\n"},
      {"ATS0=300\r", "\r\nERROR\r\n"},
      {"ATE2\r", "\r\nERROR\r\n"},
      {"A/", "\r\nERROR\r\n"},
      {"ATV0\r", "0\r"},
      {"ATX9K\r", "4\r"},
      {"ATO\r", "3\r"},
      {"ATA\r", "3\r"},
      {"ATS2?\r", "\r\n043\r\n0\r"},
      {"ATV1Q1\r", ""},
      {"ATQ0\r", "\r\nOK\r\n"},
      {"ATH0\r", "\r\nOK\r\n"},
      {"ATX\x08\r", "\r\nOK\r\n"},
      {"ATX\x08\x08\r", ""},
      {"AT&F\r", "\r\nOK\r\n"},
      {"ATZ\r", "ATZ\r\r\nOK\r\n"},
      {"ATS0?S7?\r", "ATS0?S7?\r\r\n000\r\n\r\n050\r\n\r\nOK\r\n"},
      {"A/", "A/\r\n000\r\n\r\n050\r\n\r\nOK\r\n"},
      {"ATD\r", "ATD\r\r\nERROR\r\n"},
  };
  for (auto& st : steps) {
    send_text(st.in);
    std::string got = receive_until(st.out, 1000);
    idle(5);
    got += receive(1000, 5);
    EXPECT_EQ(got, st.out) << st.in;
  }
}

TEST_F(Modem, DialogueWithAnEchoServer) {
  EchoServer server;
  EXPECT_EQ(command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
  std::string answer = dial(server.listener.port);
  answer += receive_until("\r\n");
  EXPECT_NE(answer.find("\r\nCONNECT 9600\r\n"), std::string::npos) << answer;
  EXPECT_NE(line::port_read(PORT_STATUS) & 0x40, 0) << "carrier";

  send_text(all_byte_values());  // raw tcp: every value comes back as it went
  EXPECT_EQ(receive(256), all_byte_values());

  std::string ok = escape();
  EXPECT_EQ(ok.substr(ok.size() - 6), "\r\nOK\r\n") << ok;
  EXPECT_EQ(command("ATO\r", "ATO\r"), "ATO\r");
  send_text("again");
  EXPECT_EQ(receive(5), "again");

  escape();
  EXPECT_EQ(command("ATH\r", "OK\r\n"), "ATH\r\r\nOK\r\n");
  EXPECT_TRUE(server.wait_closed(1)) << "the server sees the hang-up";
  EXPECT_EQ(line::port_read(PORT_STATUS) & 0x40, 0);
  EXPECT_EQ(command("ATO\r", "CARRIER\r\n"), "ATO\r\r\nNO CARRIER\r\n");
}

// The escape: the escape character three times, each within the guard
// time of the last, with a guard time of silence before and after. Every
// byte goes to the remote at once, escape characters too. Waits are real
// milliseconds; the guard time is 20 ms on this clock (S12=50), 4 ms at
// S12=10.
TEST_F(Modem, EscapeNeedsTheGuardTimes) {
  struct Step {
    int wait_ms;  // silence before the bytes
    const char* bytes;
  };
  struct Case {
    const char* what;
    const char* registers;  // set before the call
    std::vector<Step> steps;
    bool escapes;
  };
  const Case cases[] = {
      {"guard before and after", "", {{60, "+++"}, {80, ""}}, true},
      {"typed in a message", "", {{60, "a+++b"}, {80, ""}}, false},
      {"no silence before", "", {{60, "x"}, {0, "+++"}, {80, ""}}, false},
      {"a byte inside the guard after", "", {{60, "+++y"}, {80, ""}}, false},
      {"four escape characters", "", {{60, "++++"}, {80, ""}}, false},
      {"too slow between them", "", {{60, "+"}, {60, "+"}, {60, "+"}, {80, ""}}, false},
      {"a shorter guard time", "S12=10", {{20, "+++"}, {20, ""}}, true},
      {"another escape character", "S2=42", {{60, "***"}, {80, ""}}, true},
      {"the old one is data then", "S2=42", {{60, "+++"}, {80, ""}}, false},
      {"no escape character", "S2=200", {{60, "+++"}, {80, ""}}, false},
  };
  EchoServer server;
  for (const Case& c : cases) {
    command(std::string("ATE0") + c.registers + "\r", "OK\r\n");
    dial(server.listener.port);
    ASSERT_NE(receive_until("CONNECT 9600\r\n").find("CONNECT"), std::string::npos) << c.what;
    std::string sent;
    for (const Step& st : c.steps) {
      idle(st.wait_ms);
      send_text(st.bytes);
      sent += st.bytes;
    }
    std::string got = receive(sent.size() + 6, 300);
    EXPECT_EQ(got, sent + (c.escapes ? "\r\nOK\r\n" : "")) << c.what << ": the echo of every byte, then OK";
    if (c.escapes) {
      EXPECT_EQ(command("ATH\r", "OK\r\n"), "\r\nOK\r\n") << c.what;
    } else {
      EXPECT_NE(line::port_read(PORT_STATUS) & 0x40, 0) << c.what << ": still online";
      drop_dtr();
      EXPECT_EQ(receive_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << c.what;
      set_line_rate(9600);
    }
    command("AT&F\r", "OK\r\n");
    receive(100, 20);
  }
}

// While the escape waits out its guard time its characters have reached
// the remote already; ATO goes back to the call without a new CONNECT.
TEST_F(Modem, EscapeHoldsNothingBackAndAtoResumes) {
  EchoServer server;
  command("ATE0S12=250\r", "OK\r\n");  // 100 ms on this clock
  dial(server.listener.port);
  ASSERT_NE(receive_until("CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
  idle(150);
  send_text("+++");
  EXPECT_EQ(receive_until("OK\r\n", 1000), "+++\r\nOK\r\n") << "the echo before the OK";
  send_text("ATO\r");
  EXPECT_EQ(receive(100, 50), "") << "no new CONNECT";
  send_text("back");
  EXPECT_EQ(receive(4), "back");
}

// ATD ending in ';' connects and waits behind the command state; commas
// pause S8 seconds each before the call.
TEST_F(Modem, DialModifiers) {
  EchoServer server;
  std::string target = "127.0.0.1:" + std::to_string(server.listener.port);
  command("ATE0\r", "OK\r\n");
  EXPECT_EQ(command("ATDT" + target + ";\r", "OK\r\n"), "\r\nOK\r\n");
  EXPECT_NE(line::port_read(PORT_STATUS) & 0x40, 0) << "the call is up";
  send_text("ATO\r");
  EXPECT_EQ(receive(100, 50), "") << "no new CONNECT";
  send_text("on");
  EXPECT_EQ(receive(2), "on");
  idle(60);
  send_text("+++");
  receive_until("OK\r\n");
  command("ATH\r", "OK\r\n");

  command("ATS8=5\r", "OK\r\n");  // 100 ms a comma on this clock
  long long start = line::now_us();
  EXPECT_NE(command("ATDT,," + target + "\r", "CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
  EXPECT_GE(line::now_us() - start, 200000) << "two comma pauses";
}

TEST_F(Modem, EscapeEndsBeforeTheNextByteEvenUnserviced) {
  EchoServer server;
  dial(server.listener.port);
  ASSERT_NE(receive_until("CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
  idle(60);
  send_text("+++");
  usleep(60000);  // the guard time passes with nobody looking at the line
  send_text("ATH\r");
  EXPECT_EQ(receive_until("ATH\r\r\nOK\r\n", 2000), "\r\nOK\r\nATH\r\r\nOK\r\n");
  EXPECT_TRUE(server.wait_closed(1));
}

TEST_F(Modem, RemoteCloseGivesNoCarrier) {
  EchoServer server;
  dial(server.listener.port);
  ASSERT_NE(receive_until("CONNECT").find("CONNECT"), std::string::npos);
  receive_until("\r\n");
  for (int i = 0; i < 100 && server.current < 0; i++) usleep(10000);
  server.hang_up();
  EXPECT_EQ(receive_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n") << "back in command state";
}

TEST_F(Modem, RefusedOrUnknownGivesNoCarrier) {
  for (std::string target : {"127.0.0.1:" + std::to_string(closed_port()), std::string("tcp:nosuchhost.invalid:23")}) {
    std::string got = command("ATDT" + target + "\r", "CARRIER\r\n");
    EXPECT_NE(got.find("\r\nNO CARRIER\r\n"), std::string::npos) << target << ": " << got;
  }
}

TEST_F(Modem, DropDtrAndHangUpEndTheCall) {
  EchoServer server;
  dial(server.listener.port);
  ASSERT_NE(receive_until("CONNECT").find("CONNECT"), std::string::npos);
  receive_until("\r\n");
  drop_dtr();  // kiv's o
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_EQ(receive_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  send_text("AT\r");  // the modem ignores commands while DTR is off
  idle(20);
  EXPECT_EQ(receive(100, 50), "");
  line_rate = 9600;
  set_line_rate(line_rate);
  EXPECT_EQ(command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");

  dial(server.listener.port);
  ASSERT_NE(receive_until("CONNECT").find("CONNECT"), std::string::npos);
  receive_until("\r\n");
  hang_up();  // kiv's bye: the pause runs on the scaled clock
  EXPECT_TRUE(server.wait_closed(2));
  modem_flush();
  EXPECT_EQ(command("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
}

TEST_F(Modem, ConnectShowsTheRateAndNumericCodes) {
  EchoServer server;
  set_line_rate(1200);
  command("ATV0\r", "0\r");
  std::string got = dial(server.listener.port);
  got += receive_until("5\r");
  EXPECT_NE(got.find("5\r"), std::string::npos) << got;
}

TEST_F(Modem, PortTwentyThreeSpeaksTelnet) {
  // A dial with a telnet: prefix negotiates; the offers reach the server.
  Listener server;
  std::string got;
  std::thread peer([&] {
    int c = server.accept_one();
    if (c < 0) return;
    got = read_socket(c, 12, 3000);
    close(c);
  });
  command("ATDT telnet:127.0.0.1:" + std::to_string(server.port) + "\r", "CONNECT");
  peer.join();
  EXPECT_EQ(got, std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03", 12));
  EXPECT_NE(receive_until("NO CARRIER").find("NO CARRIER"), std::string::npos);
}

}  // namespace

namespace {

// Phone numbers go through the number map and never reach the resolver;
// plain addresses are dialled as they are.
TEST_F(Modem, DialStringsToWhatIsDialled) {
  EchoServer server;
  std::string port = std::to_string(server.listener.port);
  char path[] = "/tmp/kivnumbers.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string map =
      "# the board\n"
      "555-1234 127.0.0.1:" +
      port +
      "\n"
      "  (555) 777-0000   tcp:localhost:" +
      port +
      "\n"
      "5559999 12345\n";  // not an address: never dialled
  ASSERT_EQ(write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size()));
  close(fd);
  line::modem_set_number_map(path);
  enum Outcome { CONNECTS, RINGS_OUT, REFUSED };
  struct Case {
    std::string dial;
    Outcome outcome;
    const char* resolved;  // host handed to the resolver; "" none
  };
  std::string closed = std::to_string(closed_port());
  const Case cases[] = {
      {"ATDT 5551234", CONNECTS, "127.0.0.1"},
      {"ATDT555.1234", CONNECTS, "127.0.0.1"},
      {"ATDP (555) 777-0000", CONNECTS, "localhost"},
      {"ATDT 5550000", RINGS_OUT, ""},
      {"ATDT 555W1234,", CONNECTS, "127.0.0.1"},
      {"ATDT 5559999", RINGS_OUT, ""},
      {"ATDT 1.2.3", RINGS_OUT, ""},
      {"ATDT 5551234:" + port, RINGS_OUT, ""},
      {"ATD tcp:3232235777:" + port, RINGS_OUT, ""},
      {"ATDT 127.0.0.1:" + port, CONNECTS, "127.0.0.1"},
      {"ATDT localhost:" + port, CONNECTS, "localhost"},
      {"ATDT tcp:127.0.0.1:" + closed, REFUSED, "127.0.0.1"},
      {"ATDT [::1]:" + closed, REFUSED, "::1"},
  };
  ASSERT_NE(command("ATE0S7=10\r", "OK\r\n").find("OK"), std::string::npos);
  for (const Case& c : cases) {
    line::dial_resolved.clear();
    send_text(c.dial + "\r");
    std::string got = receive_until(c.outcome == CONNECTS ? "CONNECT" : "NO CARRIER\r\n", 3000);
    EXPECT_EQ(line::dial_resolved, c.resolved) << c.dial;
    if (c.outcome == CONNECTS) {
      EXPECT_NE(got.find("CONNECT"), std::string::npos) << c.dial << ": " << got;
      receive_until("\r\n");
      send_text("ping");
      EXPECT_EQ(receive(4), "ping") << c.dial;
      idle(30);
      send_text("+++");
      receive_until("OK\r\n");
      command("ATH\r", "OK\r\n");
    } else {
      EXPECT_NE(got.find("NO CARRIER"), std::string::npos) << c.dial << ": " << got;
    }
  }
  line::modem_set_number_map("");
  unlink(path);
}

// A number with nobody behind it says why on the screen and rings out
// well before the S7 wait; a key while it rings ends it at once.
TEST_F(Modem, UnmappedNumberSaysWhyAndRingsOutSoon) {
  char path[] = "/tmp/kivnumbers.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string map = "5550000 127.0.0.1:1\n5551111 12345\n";
  ASSERT_EQ(write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size()));
  close(fd);
  struct Case {
    const char* map;
    const char* dial;
    std::string why;
  } cases[] = {
      {"", "ATDT 5551234", "no number map to look up 5551234 (--numbers=FILE)"},
      {path, "ATDT 555-1234", std::string("555-1234 is not in the number map ") + path},
      {path, "ATDT 5551111", "the number map gives 5551111 no address (HOST:PORT)"},
      {"", "ATD host:port", "host:port is neither an address (HOST:PORT) nor a phone number"},
  };
  command("ATE0S7=50\r", "OK\r\n");  // one second on this clock
  for (const Case& c : cases) {
    line::modem_set_number_map(c.map);
    line::dial_resolved.clear();
    send_text(std::string(c.dial) + "\r");
    idle(10);
    EXPECT_EQ(line::last_notice(), c.why) << c.dial;
    EXPECT_EQ(receive(100, 0), "") << "still ringing";
    EXPECT_EQ(receive_until("NO CARRIER\r\n", 500), "\r\nNO CARRIER\r\n") << c.dial << ": sooner than S7";
    EXPECT_EQ(line::dial_resolved, "");
  }
  line::modem_set_number_map("");
  unlink(path);
  send_text("ATDT 5551234\r");
  idle(10);
  send_text("x");
  EXPECT_EQ(receive_until("NO CARRIER\r\n", 30), "\r\nNO CARRIER\r\n");
}

}  // namespace
