/*
 * Checks the text of the status report, the transfer result line and the quick help by calling
 * them directly and reading what lands on the scripted screen. What they print comes from global
 * state such as the options, the error count and the capture ring, so the tests set that first.
 * Asking for the status changes it too: show_status zeroes the error count once printed.
 */
#include <string>

#include "kiv/command/command.h"
#include "tests/kiv/terminal/terminal_fixture.h"

namespace {

class Status : public TerminalTest {
 protected:
  std::string status() {
    s->screen.clear();
    show_status();
    return s->screen;
  }
};

TEST_F(Status, FiveLinesWithNothingOpen) {
  // A count left above zero would add the ERRORs line and spoil the count of five line feeds.
  error_total = 0;
  std::string screen = status();
  EXPECT_EQ(count(screen, "\n"), 5);
  EXPECT_EQ(screen.rfind("Kiv ", 0), 0u);
  EXPECT_NE(screen.find("Receiving <nil> \n"), std::string::npos);
  EXPECT_NE(screen.find("Sending <nil> in normal mode\n"), std::string::npos);
  EXPECT_NE(screen.find("NOT Waiting 400 loops every 1 chars  Pause=7500 GOchar=012\n"), std::string::npos);
  const std::string last = "0 of 31746 chars used 31746 free\n";
  EXPECT_EQ(screen.compare(screen.size() - last.size(), last.size(), last), 0) << screen;
}

TEST_F(Status, ErrorLineIsPrintedOnce) {
  error_total = 3;
  EXPECT_NE(status().find("3 Total ERRORs detected\n"), std::string::npos);
  EXPECT_EQ(error_total, 0);
  EXPECT_EQ(status().find("ERRORs"), std::string::npos);
}

TEST_F(Status, SendLineReadsNormalAfterDw) {
  ASSERT_EQ(parse_options("w", 0xFF), 0);
  EXPECT_NE(status().find("in CR WAIT FOR NL mode"), std::string::npos);
  ASSERT_EQ(parse_options("w", 0), 0);
  EXPECT_NE(status().find("Sending <nil> in normal mode\n"), std::string::npos);
}

TEST_F(Status, FlagsAndWrappedRing) {
  options.transparent = options.squelch_mode = options.eof_on_ctrl_z = 0xFF;
  options.capture_on = 0;
  options.go = 0;
  options.lineprinter = options.half_duplex = 0xFF;
  push(std::string(40000, 'w'));
  // Set after the push, which has wrapped the ring (40000 bytes into 31746), because the used
  // figure follows from this count: 31746 - 31000 = 746.
  capture.free_count = 31000;
  std::string screen = status();
  EXPECT_NE(screen.find("Capture SQUELCHED Receiving <nil> Transparency mode ^R ^T Squelch EOF on ^Z\n"),
            std::string::npos);
  EXPECT_NE(screen.find("Pausing in Sending <nil>"), std::string::npos);
  EXPECT_NE(screen.find("Printer ON  Half Duplex At "), std::string::npos);
  EXPECT_NE(screen.find("746 of 31746 chars used 31000 free POINTERS WRAPPED\n"), std::string::npos);
}

TEST_F(Status, TransferResultLine) {
  s->screen.clear();
  report_transfers(-1);
  EXPECT_EQ(s->screen, "\aFile transfer(s) ABORTED BY ERROR\n\a");
  s->screen.clear();
  report_transfers(0);
  EXPECT_EQ(s->screen.rfind("\aFile transfer(s) successful\n", 0), 0u);
}

TEST_F(Status, QuickHelpClearsTheScreenFirst) {
  s->screen.clear();
  quick_help();
  EXPECT_EQ(s->screen.rfind("\033E\t\tQUICK HELP -- For long HELP type help\n", 0), 0u);
  EXPECT_NE(s->screen.find("\ttj\tTerminal mode for full-screen programs"), std::string::npos);
  // From a cleared screen, 23 line feeds end on row 24, so the heading does not scroll away.
  EXPECT_EQ(count(s->screen, "\n"), 23);
}

}  // namespace
