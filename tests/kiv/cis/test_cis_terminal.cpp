// The exchange started from terminal mode by SI, with the host's bytes
// arriving in one burst (as over a network link).
#include <gtest/gtest.h>

#include <string>

#include "kiv/cis/cis.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/terminal.h"
#include "kiv/terminal/upload.h"
#include "tests/support/scripted.h"

namespace {

// Builds the checksum and the quoted bytes in one pass. The sum takes each byte before quoting,
// and is quoted itself by the same rule after ETX.
std::string record(char number, const std::string& data) {
  unsigned c = static_cast<unsigned char>(number);
  std::string r{0x01, number};
  for (unsigned char b : data) {
    c = ((c << 1) | (c >> 7)) & 0xFF;
    c += b;
    if (c > 0xFF) c = (c + 1) & 0xFF;
    if (b <= 0x06 || (b >= 0x0E && b <= 0x1F))
      r += std::string{0x10, static_cast<char>(b | 0x40)};
    else
      r += static_cast<char>(b);
  }
  r += '\x03';
  if (c <= 0x06 || (c >= 0x0E && c <= 0x1F))
    r += std::string{0x10, static_cast<char>(c | 0x40)};
  else
    r += static_cast<char>(c);
  return r;
}

// Unlike a direct call of the exchange, terminal mode needs the option defaults and a capture
// buffer. cis_mode is on in these tests, where the SI from the host starts the exchange.
class CisTerminal : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    options = {};
    set_option_defaults();
    transfer_files = {};
    term = {};
    transmit_text = {};
    ASSERT_EQ(allocate_capture(), 0);
    options.cis_mode = 0xFF;
    options.xfer_replace = 0xFF;
    // Leave terminal mode (INSLINE) once everything sent has been read.
    s->on_wait = [](Scripted& sc, long) {
      if (sc.remote.empty() && sc.keys.empty()) sc.keys = "\033L";
    };
  }
  void TearDown() override {
    close_receive_file(0);
    close_transmit_file();
    delete drive;
    uninstall_scripted();
  }
};

TEST_F(CisTerminal, IdentifyInsideTerminalMode) {
  // The line feed after the request ends the exchange, so "after" is terminal text again.
  s->remote = std::string("hello\x0F") + "\033I\n" + "after";
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(s->sent, "#CPMHeath/Zenith,CC,NC,PA,PL\r");
  EXPECT_NE(s->screen.find("hello"), std::string::npos);
  EXPECT_NE(s->screen.find("after"), std::string::npos);
  EXPECT_EQ(s->screen.find("\033I"), std::string::npos);  // the request is not shown
}

TEST_F(CisTerminal, DownloadInsideTerminalMode) {
  std::string host = std::string("\x0F") + "\033A" + record('1', "DBT.BIN") + record('2', "data") +
                     std::string{0x01, '3', 0x04, 0x03} + "\x0F" + "\n" + "after";
  // The end record's checksum: '3' rotated, plus 04h.
  unsigned c = ((0x33u << 1) | (0x33u >> 7)) & 0xFF;
  c += 4;
  // 33h rotates to 66h, and 4 more give 6Ah, which needs neither a carry nor quoting. The search
  // cannot stop at the first SI, which is followed by ESC and not by a line feed.
  host.insert(host.find("\x0F\nafter"), 1, static_cast<char>(c));
  s->remote = host;
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(drive->read("T.BIN"), "data");
  EXPECT_EQ(s->sent, "...");
  EXPECT_NE(s->screen.find("after"), std::string::npos);
  // A binary download is not echoed, so the file's bytes must not show up on the terminal.
  EXPECT_EQ(s->screen.find("data"), std::string::npos);
}

}  // namespace
