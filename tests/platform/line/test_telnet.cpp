// Telnet: the decoder (split anywhere), and a telnet: line against a
// small server of our own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/line_parts.h"
#include "platform/platform.h"
#include "tests/platform/line/line_support.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// IAC SB 24 and then count data bytes with no IAC SE.
Bytes unterminated_sb(size_t count) {
  Bytes v = b({IAC, SB, 24});
  v.insert(v.end(), count, 'z');
  return v;
}

TEST(TelnetDecoder, Table) {
  struct Case {
    const char* what;
    Bytes in, data, answers;
  } cases[] = {
      {"plain", b("abc"), b("abc"), {}},
      {"doubled IAC", b({'x', IAC, IAC, 'y'}), b({'x', IAC, 'y'}), {}},
      {"agreed options need no answer", b({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3}), {}, {}},
      {"other options refused", b({IAC, DO, 24, IAC, WILL, 5}), {}, b({IAC, WONT, 24, IAC, DONT, 5})},
      {"remote echo accepted", b({IAC, WILL, 1}), {}, b({IAC, DO, 1})},
      {"we refuse to echo", b({IAC, DO, 1}), {}, b({IAC, WONT, 1})},
      {"subnegotiation dropped", b({'a', IAC, SB, 24, 1, IAC, IAC, 9, IAC, SE, 'b'}), b("ab"), {}},
      {"commands dropped", b({IAC, 241, 'n', IAC, 249, IAC, 246}), b("n"), {}},
      {"binary withdrawn after agreement", b({IAC, DO, 0, IAC, DONT, 0}), {}, b({IAC, WONT, 0})},
      {"our offer refused needs no answer", b({IAC, DONT, 3, IAC, WONT, 3}), {}, {}},
      {"subnegotiation cut short by a command", b({'a', IAC, SB, 24, 1, IAC, DO, 24, 'b'}), b("ab"),
       b({IAC, WONT, 24})},
      {"subnegotiation without SE gives the line back", unterminated_sb(2000), Bytes(2000 - 1023, 'z'), {}},
      {"a refused offer repeated is answered once",
       b({IAC, WILL, 24, IAC, WILL, 24, IAC, DO, 24, IAC, DO, 24, IAC, WONT, 24, IAC, DONT, 24, IAC, WILL, 24}),
       {},
       b({IAC, DONT, 24, IAC, WONT, 24})},
      {"the echo offer repeated is agreed once", b({IAC, WILL, 1, IAC, WILL, 1, IAC, WILL, 1}), {}, b({IAC, DO, 1})},
      {"a synch's data mark dropped", b({'o', 'n', 'e', '\r', '\n', IAC, 242, 't', 'w', 'o'}), b("one\r\ntwo"), {}},
  };
  for (auto& c : cases) {
    for (bool split : {false, true}) {
      line::TelnetState tn;
      Bytes offers, data, answers;
      line::telnet_start(tn, offers);
      if (split)
        for (uint8_t x : c.in) line::telnet_receive(tn, &x, 1, data, answers);
      else
        line::telnet_receive(tn, c.in.data(), c.in.size(), data, answers);
      EXPECT_EQ(data, c.data) << c.what << (split ? " (split)" : "");
      EXPECT_EQ(answers, c.answers) << c.what << (split ? " (split)" : "");
    }
  }
}

TEST(TelnetDecoder, CarriageReturnOutsideBinary) {
  line::TelnetState tn;
  Bytes offers, data, answers, out;
  line::telnet_start(tn, offers);
  Bytes refuse = b({IAC, WONT, 0, IAC, DONT, 0});
  line::telnet_receive(tn, refuse.data(), refuse.size(), data, answers);
  Bytes in = b({'a', '\r', 0, 'b', '\r', '\n'});
  data.clear();
  line::telnet_receive(tn, in.data(), in.size(), data, answers);
  EXPECT_EQ(data, b("a\rb\r\n"));
  line::telnet_send(tn, '\r', out);
  line::telnet_send(tn, IAC, out);
  EXPECT_EQ(out, b({'\r', 0, IAC, IAC}));
}

TEST(TelnetLine, NegotiatesAndPassesEveryByteValue) {
  Listener server;
  Bytes offers, after, received;
  std::thread peer([&] {
    int c = server.accept_one();
    if (c < 0) return;
    std::string o = read_socket(c, 12, 3000);
    offers.assign(o.begin(), o.end());
    // Agree to everything offered, ask for more, then the data in pieces.
    write_socket(c, std::string("\xff\xfd\x00\xff\xfb\x00\xff\xfd\x03\xff\xfb\x03", 12));
    write_socket(c, std::string("\xff\xfd\x18\xff\xfb\x01\xff\xfa\x18\x01\xff\xf0", 12));
    std::string data;
    for (int i = 0; i < 256; i++) {
      data.push_back(static_cast<char>(i));
      if (i == 255) data.push_back('\xff');
    }
    write_socket(c, data.substr(0, 255) + "\xff");  // the doubled IAC split across writes
    usleep(20000);
    write_socket(c, data.substr(256));
    std::string rest = read_socket(c, 6 + 257, 3000);
    after.assign(rest.begin(), rest.end());
    close(c);
  });
  {
    OpenLine l("telnet:127.0.0.1:" + std::to_string(server.port));
    ASSERT_EQ(l.rc, 0) << l.error;
    line::flush();
    EXPECT_EQ(receive(256), all_byte_values());
    send_text(all_byte_values());
    line::flush();
    peer.join();
  }
  EXPECT_EQ(offers, b({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
  Bytes want = b({IAC, WONT, 24, IAC, DO, 1});
  for (int i = 0; i < 256; i++) {
    want.push_back(static_cast<uint8_t>(i));
    if (i == 255) want.push_back(IAC);
  }
  EXPECT_EQ(after, want) << "answers, then the data with 0xFF doubled and no CR NUL";
}

// A server that offers options over and over gets at most one answer to
// each: our offers, then one refusal of each kind and one DO ECHO.
TEST(TelnetLine, RepeatedOffersCannotMakeUsLoop) {
  Listener server;
  std::string from_us;
  std::thread peer([&] {
    int c = server.accept_one();
    if (c < 0) return;
    std::string flood;
    for (int option : {0x18 << 8 | WILL, 0x18 << 8 | DO, 1 << 8 | WILL, 0 << 8 | DO, 3 << 8 | WILL})
      for (int i = 0; i < 1000; i++)
        flood += std::string{'\xff', static_cast<char>(option & 0xFF), static_cast<char>(option >> 8)};
    write_socket(c, flood + "end");
    from_us = read_socket(c, 100000, 3000);  // until our side closes
    close(c);
  });
  {
    OpenLine l("telnet:127.0.0.1:" + std::to_string(server.port));
    ASSERT_EQ(l.rc, 0) << l.error;
    EXPECT_EQ(receive(3), "end");
    idle(50);
  }
  peer.join();
  EXPECT_EQ(from_us, std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03"
                                 "\xff\xfe\x18\xff\xfc\x18\xff\xfd\x01",
                                 21));
}

// A remote that flushes its terminal between two lines sends a synch,
// IAC DM as urgent data: nothing of it reaches the program, however the
// urgent byte falls.
TEST(TelnetLine, SynchBetweenTwoLinesLeavesNoStrayByte) {
  struct Case {
    const char* what;
    const char* plain;   // sent as it is
    const char* urgent;  // then sent as urgent data
  } cases[] = {
      {"IAC DM urgent", "", "\xff\xf2"},
      {"the DM alone urgent", "\xff", "\xf2"},
  };
  for (const Case& c : cases) {
    Listener server;
    std::thread peer([&] {
      int s = server.accept_one();
      if (s < 0) return;
      write_socket(s, "one\r\n");
      usleep(20000);
      write_socket(s, c.plain);
      send(s, c.urgent, strlen(c.urgent), MSG_OOB | MSG_NOSIGNAL);
      usleep(20000);
      write_socket(s, "two\r\n");
      read_socket(s, 100000, 3000);
      close(s);
    });
    {
      OpenLine l("telnet:127.0.0.1:" + std::to_string(server.port));
      ASSERT_EQ(l.rc, 0) << l.error;
      EXPECT_EQ(receive_until("two\r\n", 3000), "one\r\ntwo\r\n") << c.what;
    }
    peer.join();
  }
}

// The modem sends BREAK as IAC BRK on a telnet call and nothing on a raw
// one.
TEST(TelnetLine, BreakThroughTheModem) {
  struct Case {
    const char* prefix;
    std::string heard;
  } cases[] = {
      {"telnet:", std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03\xff\xf3x", 15)},
      {"tcp:", "x"},
  };
  for (const Case& c : cases) {
    Listener server;
    std::string got;
    std::thread peer([&] {
      int s = server.accept_one();
      if (s < 0) return;
      got = read_socket(s, 100, 3000);  // until our side closes
      close(s);
    });
    {
      OpenLine l("modem");
      ASSERT_EQ(l.rc, 0) << l.error;
      send_text("ATE0DT" + std::string(c.prefix) + "127.0.0.1:" + std::to_string(server.port) + "\r");
      ASSERT_NE(receive_until("CONNECT 9600\r\n", 3000).find("CONNECT"), std::string::npos) << c.prefix;
      send_break();
      send_text("x");
      line::flush();
      idle(50);
    }
    peer.join();
    EXPECT_EQ(got, c.heard) << c.prefix;
  }
}

TEST(TelnetLine, BreakSendsTheTelnetBreak) {
  Listener server;
  std::string got;
  std::thread peer([&] {
    int c = server.accept_one();
    if (c < 0) return;
    got = read_socket(c, 12 + 2 + 1, 3000);
    close(c);
  });
  OpenLine l("telnet:127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(l.rc, 0) << l.error;
  send_break();
  send_text("x");
  line::flush();
  peer.join();
  EXPECT_EQ(got.substr(12), std::string("\xff\xf3x"));
}

}  // namespace

namespace {

// A server that never answers BINARY sends its bytes as they are: CR NUL
// keeps the NUL (a refusal with WONT is the case above).
TEST(TelnetDecoder, SilenceOnBinaryIsBinary) {
  line::TelnetState tn;
  Bytes offers, data, answers;
  line::telnet_start(tn, offers);
  Bytes in = b({'a', '\r', 0, 'b', '\r', '\n'});
  line::telnet_receive(tn, in.data(), in.size(), data, answers);
  EXPECT_EQ(data, in);
}

// The modem dials port 4000-odd without a prefix: a server that negotiates
// among its first bytes is spoken telnet to; tcp: stays raw; a raw server
// whose first bytes hold no negotiation stays raw.
TEST(TelnetLine, ModemCallTurnsTelnetWhenTheServerNegotiates) {
  std::string negotiation("\xff\xfd\x00\xff\xfb\x00", 6);
  std::string late = std::string(600, 'x') + negotiation;
  struct Case {
    const char* what;
    const char* prefix;
    std::string sent;      // the server's first bytes, then "\xff\xff"
    std::string received;  // what the program sees of them
    bool telnet;           // our 0xFF doubled, offers sent
  };
  const Case cases[] = {
      {"negotiates at once", "", negotiation + "hi", "hi\xff", true},
      {"banner first", "", "banner\r\n" + negotiation, "banner\r\n\xff", true},
      {"IAC alone in the first read", "", "\xff", "", true},  // then the rest
      {"explicit tcp", "tcp:", negotiation + "hi", negotiation + "hi\xff\xff", false},
      {"too late", "", late, late + "\xff\xff", false},
  };
  double saved = clock_factor;
  clock_factor = 0.05;
  for (const Case& c : cases) {
    Listener server;
    std::string from_us;
    std::thread peer([&] {
      int s = server.accept_one();
      if (s < 0) return;
      write_socket(s, c.sent);
      usleep(30000);
      if (std::string(c.what) == "IAC alone in the first read") write_socket(s, std::string("\xfd\x00hi", 4));
      write_socket(s, "\xff\xff");
      from_us = read_socket(s, 64, 3000);  // until our side closes
      close(s);
    });
    {
      OpenLine l("modem");
      ASSERT_EQ(l.rc, 0) << l.error;
      send_text("ATE0DT" + std::string(c.prefix) + "127.0.0.1:" + std::to_string(server.port) + "\r");
      ASSERT_NE(receive_until("CONNECT 9600\r\n", 3000).find("CONNECT"), std::string::npos) << c.what;
      std::string want = std::string(c.what) == "IAC alone in the first read" ? "hi\xff" : c.received;
      EXPECT_EQ(receive(want.size(), 3000), want) << c.what;
      send_text("\xff");
      line::flush();
    }
    peer.join();
    if (c.telnet) {
      EXPECT_EQ(from_us.rfind(std::string("\xff\xfb\x00", 3), 0), 0u) << c.what << ": our offers first";
      EXPECT_NE(from_us.find("\xff\xff"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(from_us, "\xff") << c.what;
    }
  }
  clock_factor = saved;
}

// Bytes that answer ours (a transfer started at once on a raw call) are
// data, whatever they look like.
TEST(TelnetLine, ModemCallStaysRawOnceWeHaveSent) {
  std::string answer("\xff\xfb\x01\x01\xfe", 5);
  double saved = clock_factor;
  clock_factor = 0.05;
  Listener server;
  std::string from_us;
  std::thread peer([&] {
    int s = server.accept_one();
    if (s < 0) return;
    from_us = read_socket(s, 1, 3000);
    write_socket(s, answer);
    from_us += read_socket(s, 64, 3000);  // until our side closes
    close(s);
  });
  {
    OpenLine l("modem");
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text("ATE0DT127.0.0.1:" + std::to_string(server.port) + "\r");
    ASSERT_NE(receive_until("CONNECT 9600\r\n", 3000).find("CONNECT"), std::string::npos);
    send_text("C");
    line::flush();
    EXPECT_EQ(receive(answer.size(), 3000), answer);
  }
  peer.join();
  EXPECT_EQ(from_us, "C");  // no telnet offers
  clock_factor = saved;
}

// A real telnet server (inetutils telnetd) on a port of its own, run from
// an accept loop here with a shell instead of a login: the call turns
// telnet, BINARY is agreed, and bytes come through whole.
TEST(TelnetLine, AgainstTelnetd) {
  const char* telnetd = "/usr/sbin/telnetd";
  if (!have_program(telnetd)) GTEST_SKIP() << "inetutils-telnetd is not installed";
  Listener server;
  pid_t pid = -1;
  std::thread accepter([&] {
    int s = server.accept_one();
    if (s < 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(s, 0);
      dup2(s, 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(telnetd, "telnetd", "-h", "-E", "/bin/sh", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(s);
  });
  {
    OpenLine l("modem");
    ASSERT_EQ(l.rc, 0) << l.error;
    send_text("ATE0DT127.0.0.1:" + std::to_string(server.port) + "\r");
    ASSERT_NE(receive_until("CONNECT 9600\r\n", 3000).find("CONNECT"), std::string::npos);
    accepter.join();
    idle(300);
    send_text("stty raw -echo; echo ok$((6*7))\r");
    EXPECT_NE(receive_until("ok42", 5000).find("ok42"), std::string::npos);
    send_text("printf 'A\\r\\000B\\377C\\n'\n");  // the raw tty wants LF
    std::string got = receive_until("C\n", 5000);
    EXPECT_NE(got.find(std::string("A\r\0B\xff"
                                   "C\n",
                                   7)),
              std::string::npos)
        << got;
    // A flush of the terminal between two lines: telnetd's synch leaves
    // nothing behind.
    send_text("echo one; python3 -c 'import termios; termios.tcflush(1, termios.TCOFLUSH)'; echo two\n");
    got = receive_until("two\n", 5000);
    EXPECT_NE(got.find("one\ntwo\n"), std::string::npos) << got;
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace
