// The console device with standard input on a pipe: keys, the wait for a
// lone ESC, end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/devices.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

struct PipedInput {
  int saved = -1, writer = -1;
  PipedInput() {
    int p[2];
    if (pipe(p) != 0) return;
    saved = dup(0);
    dup2(p[0], 0);
    ::close(p[0]);
    writer = p[1];
  }
  ~PipedInput() {
    if (writer >= 0) ::close(writer);
    dup2(saved, 0);
    ::close(saved);
  }
  void send(const std::string& s) const { ASSERT_EQ(::write(writer, s.data(), s.size()), (ssize_t)s.size()); }
};

std::string take_keys() {
  std::string s;
  while (console::key_waiting()) s += static_cast<char>(console::next_key());
  return s;
}

TEST(Device, PipedKeysLoneEscapeAndEndOfInput) {
  PipedInput in;
  ASSERT_GE(in.writer, 0);
  ASSERT_EQ(console::open({console::Mode::H19, 0x1D}), 0);
  ASSERT_EQ(console::input_fd(), 0);

  in.send(
      "\x1b[A\x1d"
      "1ab");
  console::on_readable();
  EXPECT_EQ(take_keys(),
            "\x1b"
            "A\x1bSab");
  EXPECT_EQ(console::pending_timeout_ms(), -1);

  in.send("\x1b");
  console::on_readable();
  EXPECT_FALSE(console::key_waiting());
  int ms = console::pending_timeout_ms();
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, console::KEY_WAIT_MS);
  while (console::pending_timeout_ms() > 0) poll(nullptr, 0, console::pending_timeout_ms());
  console::on_timeout();
  EXPECT_EQ(take_keys(), "\x1b");
  EXPECT_EQ(console::next_key(), -1);

  in.send("z\x1d");
  ::close(in.writer);
  in.writer = -1;
  console::on_readable();
  EXPECT_FALSE(console::at_end());
  console::on_readable();  // end of file: the held prefix goes on as typed
  EXPECT_EQ(console::input_fd(), -1);
  EXPECT_EQ(take_keys(), "z\x1d");
  EXPECT_TRUE(console::at_end());
  console::close();
}

// Standard input (and output) on a pseudo-terminal, as a user runs it.
struct TerminalInput {
  int master = -1, slave = -1, saved_in = -1, saved_out = -1;
  TerminalInput() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    saved_in = dup(0);
    saved_out = dup(1);
    dup2(slave, 0);
    dup2(slave, 1);  // the console's own output goes to the terminal
  }
  ~TerminalInput() { give_back(); }
  void give_back() {
    if (saved_in < 0) return;
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ::close(slave);
    ::close(master);
    saved_in = -1;
  }
  void type(const std::string& s) const {
    ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size());
    pollfd p{0, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    console::on_readable();
  }
};

// What a program sees right after taking an Escape: the key behind it, or
// nothing yet; then the keys that follow once they are there.
struct AfterEscape {
  bool escape = false, next_waiting = false;
  int wait_ms = -1;
  std::string rest;
};

AfterEscape take_escape() {
  AfterEscape a;
  a.escape = console::next_key() == 0x1B;
  a.next_waiting = console::key_waiting();
  a.wait_ms = console::pending_timeout_ms();
  for (int i = 0; i < 100 && !console::key_waiting(); i++) poll(nullptr, 0, 1);
  a.rest = take_keys();
  return a;
}

TEST(Device, AltKeyOnATerminalIsEscapeAloneThenTheKey) {
  TerminalInput t;
  ASSERT_GE(t.master, 0);
  ASSERT_EQ(console::open({console::Mode::H19, 0x1D}), 0);
  struct {
    const char* name;
    std::string typed;
    bool together;  // the key behind the Escape waits at once
    std::string rest;
  } cases[] = {
      {"Alt-Shift-M", "\x1bM", false, "M"},
      {"Alt-x", "\x1bx", false, "x"},
      {"unknown sequence", "\x1b[200~", false, "[200~"},
      {"cursor key", "\x1b[A", true, "A"},
      {"F1", "\x1bOP", true, "S"},
      {"prefix 1",
       "\x1d"
       "1",
       true, "S"},
  };
  AfterEscape seen[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++) {
    t.type(cases[i].typed);
    seen[i] = take_escape();
  }
  console::close();
  t.give_back();
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_TRUE(seen[i].escape) << cases[i].name;
    EXPECT_EQ(seen[i].next_waiting, cases[i].together) << cases[i].name;
    if (!cases[i].together) {
      EXPECT_GT(seen[i].wait_ms, 0) << cases[i].name;  // a wait, not a spin
      EXPECT_LE(seen[i].wait_ms, console::KEY_WAIT_MS) << cases[i].name;
    }
    EXPECT_EQ(seen[i].rest, cases[i].rest) << cases[i].name;
  }
}

TEST(Device, IdentifyAnswerReachesTheProgramWhole) {
  TerminalInput t;
  ASSERT_GE(t.master, 0);
  ASSERT_EQ(console::open({console::Mode::Ansi, 0x1D}), 0);
  const uint8_t identify[] = {0x1B, 'Z'};
  console::write(identify, 2);
  AfterEscape a = take_escape();
  console::close();
  t.give_back();
  EXPECT_TRUE(a.escape);
  EXPECT_FALSE(a.next_waiting);  // not taken for a function key ESC /
  EXPECT_EQ(a.rest, "/K");
}

// Output waiting when a timed wait starts reaches the terminal during the
// wait, also when it follows an earlier write so closely that it is held
// back a moment.
TEST(Device, OutputReachesTheTerminalDuringATimedWait) {
  PipedInput in;
  ASSERT_GE(in.writer, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int saved_out = dup(1);
  dup2(out[1], 1);
  ::close(out[1]);
  ASSERT_EQ(console::open({console::Mode::H19, 0x1D}), 0);
  double saved_clock = clock_factor;
  clock_factor = 0.25;
  auto seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  double start = seconds(), first_at = 0, second_at = 0;
  std::thread reader([&] {
    std::string seen;
    char buf[256];
    while (second_at == 0) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      if (first_at == 0 && seen.find("first") != std::string::npos) first_at = seconds();
      if (seen.find("second") != std::string::npos) second_at = seconds();
    }
  });
  con_puts("first");
  device_wait(400, 0);
  con_puts("second");
  device_wait(4000000, 0);  // one real second
  double end = seconds();
  console::close();
  dup2(saved_out, 1);
  ::close(saved_out);
  reader.join();
  ::close(out[0]);
  clock_factor = saved_clock;
  EXPECT_GT(first_at, 0);
  EXPECT_GT(second_at, 0);
  EXPECT_LT(second_at - start, (end - start) / 2) << "written only after the wait";
}

}  // namespace
