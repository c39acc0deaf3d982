// The ZMODEM keys and the auto-start of terminal mode, on the scripted
// line: which bytes go out first, what is asked, what is refused.
#include <string>

#include "ombrel/zmodem/transfer.h"
#include "platform/platform.h"
#include "tests/ombrel/ombrel_fixture.h"

namespace {

// The literal is split because a hex escape takes every hex digit after it: "\x1b1" would be one
// oversized character, not ESC and '1'. The headers below break after \x18 for the same reason,
// since B and the digits are hex too.
const std::string ESC1 =
    "\x1b"
    "1";
// A sender's ZRQINIT as sz writes it, and a receiver's ZRINIT (full
// duplex, overlapped I/O, CRC-32) as rz does.
const std::string ZRQINIT_FROM_SZ =
    "rz\r**\x18"
    "B00000000000000\r\x8a\x11";
const std::string ZRINIT_FROM_RZ =
    "**\x18"
    "B0100000023be50\r\x8a\x11";

// Tests queue s->keys and s->remote, call run_passes(), then look at s->sent and the screen.
// sent() and on_screen() match anywhere, so they prove neither order nor that nothing else went
// out; tests that need this compare s->sent directly.
class Zmodem : public OmbrelTest {
 protected:
  void TearDown() override {
    // The flag is a global that one test switches off; left so, it would disable auto-start for
    // later tests.
    zmodem_autostart = true;
    OmbrelTest::TearDown();
  }
  bool sent(const std::string& what) const { return s->sent.find(what) != std::string::npos; }
  bool on_screen(const std::string& what) const { return shown().find(what) != std::string::npos; }
};

TEST_F(Zmodem, ShiftF8AnswersWithZrinitAndSaysItFailedWhenNoSenderCame) {
  s->keys = ESC1 + "H";
  run_passes();
  EXPECT_TRUE(on_screen("ZMODEM:\tReady to receive (CR cancels)"));
  // Only the opening bytes are compared, as more may follow before the receive gives up.
  EXPECT_EQ(s->sent.substr(0, ZRINIT_FROM_RZ.size()), ZRINIT_FROM_RZ) << s->sent;
  EXPECT_TRUE(on_screen("Transfer failed")) << shown();
  EXPECT_FALSE(on_screen("complete")) << shown();
}

// The header comparison drops the final \x11, so the test holds whether or not that byte is sent.
TEST_F(Zmodem, ShiftF9AsksForNamesAndStartsTheSend) {
  drive->write("a.txt", "alpha");
  s->keys = ESC1 + "I" + "a.txt\r";
  run_passes();
  EXPECT_TRUE(on_screen("ZMODEM:\tFiles to Send  ==>  "));
  // rz for a remote shell, then ZRQINIT.
  EXPECT_EQ(s->sent.substr(0, ZRQINIT_FROM_SZ.size() - 1), ZRQINIT_FROM_SZ.substr(0, ZRQINIT_FROM_SZ.size() - 1))
      << s->sent;
  EXPECT_TRUE(on_screen("Transfer failed")) << shown();
}

TEST_F(Zmodem, AnEmptyAnswerToShiftF9SendsNothing) {
  s->keys = ESC1 + "I" + "\r";
  run_passes();
  EXPECT_EQ(s->sent, "");
  EXPECT_TRUE(on_screen(dos_text("\n(Back in Terminal Mode)\n")));
}

TEST_F(Zmodem, CrCancelsTheReceive) {
  s->keys = ESC1 + "H" + "\r";
  run_passes();
  EXPECT_TRUE(sent(std::string(8, '\x18'))) << s->sent;
  EXPECT_TRUE(on_screen("Cancelled")) << shown();
}

TEST_F(Zmodem, ASenderStartingOnTheHostStartsTheReceiveUnlessManual) {
  for (bool autostart : {true, false}) {
    // Each pass needs a fresh fixture: the ZRINIT sent with auto-start on would otherwise break
    // the empty s->sent check of the second pass.
    SetUp();
    zmodem_autostart = autostart;
    // Shell text comes first, so the header must be recognised in the middle of the stream.
    s->remote = "$ sz file\r\n" + ZRQINIT_FROM_SZ;
    run_passes();
    EXPECT_EQ(sent("**\x18"
                   "B01"),
              autostart)
        << s->sent;
    EXPECT_EQ(on_screen("Ready to receive"), autostart) << shown();
    if (!autostart) {
      EXPECT_EQ(s->sent, "");
    }
  }
}

TEST_F(Zmodem, AReceiverStartingOnTheHostOffersASend) {
  struct Case {
    const char* answer;
    bool sends;
  } cases[] = {{"a.txt\r", true}, {"\r", false}};
  for (auto& c : cases) {
    SetUp();
    drive->write("a.txt", "alpha");
    // The answer is typed once the header's last byte has come.
    s->remote = ZRINIT_FROM_RZ.substr(0, 5);
    run_passes();
    EXPECT_EQ(s->sent, "");
    // The first five bytes were "**", \x18, 'B' and '0'; the '1' that makes the type 01 comes only
    // now, so recognition must carry over between run_passes() calls.
    s->remote = ZRINIT_FROM_RZ.substr(5);
    s->keys = c.answer;
    run_passes();
    EXPECT_TRUE(on_screen("The remote is ready to receive. Files to Send  ==>  ")) << shown();
    EXPECT_EQ(sent("rz\r**\x18"
                   "B00"),
              c.sends)
        << s->sent;
    // Declined: the remote receiver is stopped at once.
    if (!c.sends) {
      // Exact equality also shows that no "rz\r" went out before the cancel.
      EXPECT_EQ(s->sent, std::string(8, '\x18') + std::string(8, '\x08'));
    }
  }
}

TEST_F(Zmodem, UnsavedCaptureIsOfferedBeforeAnAutoStartedReceive) {
  capture_store.capture_on = 1;
  // This text needs its own pass, so that the buffer already holds unsaved data when the header
  // arrives.
  s->remote = "captured text\r\n";
  run_passes();
  s->remote = ZRQINIT_FROM_SZ;
  s->keys = "\r";  // clear it
  run_passes();
  EXPECT_TRUE(on_screen("Capture Buffer Has Unsaved Data")) << shown();
  EXPECT_TRUE(
      sent("**\x18"
           "B01"))
      << s->sent;
}

// Case and a drive or directory prefix are ignored, but the rest must match whole:
// "sub\OmbRel.Prn" is held, while "ombcapt-1.tmp" stays free.
TEST(HeldFiles, TheSpillAndPrinterFilesAreNeverReceivedInto) {
  struct Case {
    const char* name;
    bool held;
  } cases[] = {{"ombcapt.tmp", true}, {"OMBCAPT.TMP", true},   {"A:ombcapt.tmp", true},  {"sub\\OmbRel.Prn", true},
               {"ombcapt.tm", false}, {"xombcapt.tmp", false}, {"ombcapt-1.tmp", false}, {"file.txt", false}};
  for (auto& c : cases) EXPECT_EQ(ombrel_file_held(c.name), c.held) << c.name;
}

}  // namespace
