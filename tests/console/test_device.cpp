// The console device with standard input on a pipe: keys, the wait for a
// lone ESC, end of input.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"

namespace {

// Puts a pipe in place of descriptor 0 and gives the old one back at the end. A writer of -1 means
// the pipe failed or the test has closed it already.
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

  // The literal is split because "\x1d1ab" would be read as one long hex escape. ESC [ A comes out
  // as ESC A, and the prefix 0x1D with '1' as ESC S.
  in.send("\x1b[A\x1d" "1ab");
  console::on_readable();
  EXPECT_EQ(take_keys(), "\x1b" "A\x1bSab");
  EXPECT_EQ(console::pending_timeout_ms(), -1);

  in.send("\x1b");
  // A lone ESC may be the start of a key sequence, so it is held back until the timeout.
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
  // Keeps the destructor from closing the descriptor a second time.
  in.writer = -1;
  // This read gets the bytes; only the next one meets the end of file.
  console::on_readable();
  EXPECT_FALSE(console::at_end());
  console::on_readable();  // end of file: the held prefix goes on as typed
  EXPECT_EQ(console::input_fd(), -1);
  EXPECT_EQ(take_keys(), "z\x1d");
  EXPECT_TRUE(console::at_end());
  console::close();
}

}  // namespace
