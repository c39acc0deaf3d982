// The terminal loop pass by pass: received bytes, typed keys, flow control
// and the key table.
#include <string>

#include "tests/ombrel/ombrel_fixture.h"

namespace {

const std::string E = "\x1b";
const char XOFF = 0x13, XON = 0x11;

class TerminalPass : public OmbrelTest {};

TEST_F(TerminalPass, ReceivedByteIsMaskedForEveryReader) {
  term_config.chat = 1;
  capture_store.capture_on = 1;
  term_state.printer_on = 1;
  s->remote = "\xC1";
  EXPECT_EQ(terminal_pass(), PASS_BUSY);
  EXPECT_EQ(s->screen, "A");
  EXPECT_EQ(s->sent, "A");
  EXPECT_EQ(s->printed, "A");
  ASSERT_EQ(capture_store.capture_count, 1);
  EXPECT_EQ(capture_store.capture_area[0], 0x41);
}

TEST_F(TerminalPass, KeysAndChatTable) {
  struct Case {
    const char* what;
    int chat, echo;
    std::string remote, keys;
    std::string screen, sent;
  } cases[] = {
      {"received CR in chat", 1, 1, "\r", "", "\r\n", "\r\n"},
      {"received CR without chat", 0, 0, "\r", "", "\r", ""},
      {"typed CR in chat", 1, 0, "", "\r", "", "\r\n"},
      {"typed CR in chat with echo", 1, 1, "", "\r", "\r\n", "\r\n"},
      {"typed CR with echo only", 0, 1, "", "\r", "\r\n", "\r"},
      {"typed byte goes out with 8 bits", 0, 0, "", "\xC1", "", "\xC1"},
      {"typed byte echoed", 0, 1, "", "x", "x", "x"},
      {"lone ESC is a typed byte", 0, 1, "", E, E, E},
      {"ESC and an unlisted letter go out, nothing shown", 0, 1, "", E + "A", "", E + "A"},
      {"ESC 1 E does nothing", 0, 1, "", E + "1E", "", ""},
      {"ESC 1 and any other letter does nothing", 0, 1, "", E + "1Z", "", ""},
      {"ESC 0 L goes out as ESC R", 0, 1, "", E + "0L", "", E + "R"},
      {"ESC 0 and 0xFF wraps", 0, 0, "", E + "0\xFF", "", E + "\x05"},
  };
  for (const Case& c : cases) {
    s->screen.clear();
    s->sent.clear();
    term_config.chat = static_cast<int16_t>(c.chat);
    term_config.local_echo = static_cast<int16_t>(c.echo);
    s->remote = c.remote;
    s->keys = c.keys;
    run_passes();
    EXPECT_EQ(s->screen, c.screen) << c.what;
    EXPECT_EQ(s->sent, c.sent) << c.what;
    EXPECT_TRUE(s->keys.empty()) << c.what;
  }
}

TEST_F(TerminalPass, XoffBeforeEveryByteTakenWhileMoreThan128WaitThenOneXon) {
  s->remote = std::string(200, 'x');
  run_passes();
  // Bytes taken with 200 .. 129 waiting each get an XOFF; the XON comes
  // once, when 5 are left.
  std::string expected(72, XOFF);
  expected += XON;
  EXPECT_EQ(s->sent, expected);
  EXPECT_EQ(s->screen, std::string(200, 'x'));
  EXPECT_EQ(term_state.xoff_sent, 0);
}

TEST_F(TerminalPass, XonWaitsForTheQueueToShrink) {
  s->remote = std::string(130, 'x');
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  // 129 left: no XON until fewer than 6 wait.
  for (int i = 0; i < 123; i++) terminal_pass();
  EXPECT_EQ(s->remote.size(), 6u);
  EXPECT_EQ(s->sent.find(XON), std::string::npos);
  terminal_pass();
  EXPECT_EQ(s->sent.back(), XON);
}

// A transfer key while the loop holds the remote: the remote is released
// first, or a host that obeys XOFF would never answer the transfer.
TEST_F(TerminalPass, TransferKeysReleaseAHeldRemote) {
  for (const char* key : {"P", "Q", "W", "1D", "1F", "1G"}) {
    TearDown();
    SetUp();
    s->remote = std::string(200, 'x');
    s->keys = E + key + "\r";
    terminal_pass();
    EXPECT_EQ(s->sent.substr(0, 2), std::string(1, XOFF) + XON) << key;
    EXPECT_EQ(term_state.xoff_sent, 0) << key;
  }
}

int busy_polls = 0;
uint16_t busy_printer(uint8_t, uint8_t, uint8_t*) {
  if (busy_polls > 0) {
    busy_polls--;
    return 0;
  }
  return PRINTER_READY;
}

TEST_F(TerminalPass, BusyPrinterHoldsTheRemoteUntilReady) {
  device_vectors.lst_status = busy_printer;
  term_state.printer_on = 1;
  s->remote = "ab";
  busy_polls = 1000;
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  EXPECT_EQ(s->printed, "a");
  // Still busy: the second byte sends no second XOFF, and no XON yet.
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  EXPECT_EQ(s->printed, "ab");
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  busy_polls = 0;
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF) + XON);
}

TEST_F(TerminalPass, PrinterSwitchTwice) {
  s->keys = E + "U";
  run_passes();
  s->remote = "p";
  run_passes();
  s->keys = E + "U";
  run_passes();
  s->remote = "q";
  run_passes();
  EXPECT_EQ(s->printed, "p");
  EXPECT_EQ(shown(), dos_text("\n\t*********  PRINTER  ON  **********\n") + "p" +
                         dos_text("\n\t*********  PRINTER OFF  **********\n") + "q");
}

TEST_F(TerminalPass, SmallKeysOfTheTable) {
  struct Case {
    const char* what;
    std::string keys;
    std::string screen;
  } cases[] = {
      {"HOME clears", E + "H", E + "E"},
      {"D CHR twice: labels on, then the 25th line off",
       E + "N" + E + "N",
       E + "j" + E + "x1" + E + "Y8 " + "   0 " + E + "pHNGUP" + E + "q  1 " + E + "pDIAL" + E + "q  2 " + E +
           "pCONFIG" + E + "q  3 " + E + "pPRNTR" + E + "q  4 " + E + "pDOWNLD" + E + "q  5 " + E + "pUPLOAD" +
           E + "q  6 " + E + "pV REC" + E + "q  7 " + E + "pV SEND" + E + "q  " + E + "k" + E + "y1"},
  };
  for (const Case& c : cases) {
    s->screen.clear();
    s->keys = c.keys;
    run_passes();
    EXPECT_EQ(s->screen, c.screen) << c.what;
  }
  EXPECT_EQ(term_state.labels_on, 0);
}

TEST_F(TerminalPass, BreakKeySendsABreak) {
  s->keys = E + "|";
  run_passes();
  ASSERT_FALSE(s->ports.empty());
  EXPECT_TRUE(s->sent.empty());
}

TEST_F(TerminalPass, DellineWithNothingCapturedEnds) {
  s->keys = E + "M";
  EXPECT_EQ(run_passes(), PASS_END);
  EXPECT_EQ(s->screen, E + "y1");
}

}  // namespace
