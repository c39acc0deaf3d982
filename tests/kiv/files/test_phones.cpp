/*
 * Checks the lookup of names in PHONES.T and the call command built on it, with a scripted line
 * and screen in place of the devices. A test writes its own PHONES.T to a temporary drive, calls
 * by name, then compares the screen text, the bytes sent and the global line_rate. Options,
 * transfer_files and line_rate are globals, so they are set anew before each test. The text search
 * underneath is tested last, without drive or devices.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/files/phones.h"
#include "kiv/line/line.h"
#include "tests/support/scripted.h"

namespace {

// Order matters: bigbbs stands before bigger, so that "big" fits both and shows which one is
// taken. The entry after the 1Ah byte must stay out of reach.
const std::string PHONES =
    "other\tATDT111\n"
    "bigbbs\tATDT5551234\tb1200\n"
    "bigger\tATDT222\n"
    "Capital\tATDT333\n"
    "upper\tATDT444\tB2400\n"
    "odd\tATDT555\tb1234\n"
    "plain\tATDT666\t\n"
    "short\tATDT777\r\n"
    "notab\n"
    "early\tbATDT888\tx\n"
    "\x1A"
    "hidden\tATDT999\n";

class Phones : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    s = &install_scripted();
    // Created after the scripted devices and deleted before they are removed, hence a pointer and
    // not a member.
    drive = new TempDrive();
    memset(&transfer_files, 0, sizeof transfer_files);
    set_option_defaults();
    line_rate = 300;
  }
  void TearDown() override {
    delete drive;
    uninstall_scripted();
  }
  // Clears the output first, so that the checks see one call only. The name is copied because
  // call_command takes a writable string.
  int call(const char* name) {
    s->screen.clear();
    s->sent.clear();
    std::string copy = name;
    return call_command(copy.data());
  }
};

TEST_F(Phones, CallSetsTheRateShowsTheLineAndDials) {
  drive->write("PHONES.T", PHONES);
  EXPECT_EQ(call("BigBBS"), 0);
  EXPECT_EQ(s->screen, "Baudrate set to 1200: bigbbs\tATDT5551234\tb1200\n");
  EXPECT_EQ(s->sent, "ATDT5551234\r");
  EXPECT_EQ(line_rate, 1200);
  EXPECT_FALSE(s->ports.empty());  // the controller was programmed
}

TEST_F(Phones, Entries) {
  drive->write("PHONES.T", PHONES);
  struct Case {
    const char* name;
    int result;
    const char* sent;
    unsigned rate;  // line_rate afterwards
    const char* shown;
  } cases[] = {
      {"big", 0, "ATDT5551234\r", 1200, "Baudrate set to 1200: bigbbs"},  // prefix: the first match wins
      {"bigg", 0, "ATDT222\r", 300, "bigger\tATDT222\n"},
      {"capital", -1, "", 300, "Can't find data for capital\n"},  // capitals in the file never match
      {"upper", 0, "ATDT444\r", 2400, "Baudrate set to 2400: "},  // capital B
      {"odd", 0, "ATDT555\r", 300, "odd\tATDT555\tb1234\n"},      // no such rate: ignored
      {"plain", 0, "ATDT666\r", 300, "plain\tATDT666\t\n"},       // no baud field
      {"short", 0, "ATDT777\r", 300, "short\tATDT777\n"},         // no second TAB, CR dropped
      {"notab", -1, "", 300, "notab\n"},
      {"early", 0, "bATDT888\r", 300, "early\tbATDT888\tx\n"},  // read as a baud field, no rate
      {"hidden", -1, "", 300, "Can't find data for hidden\n"},  // behind the ^Z
  };
  for (auto& c : cases) {
    // The "big" and "upper" rows change the rate, which would otherwise leak into the next row.
    line_rate = 300;
    EXPECT_EQ(call(c.name), c.result) << c.name;
    EXPECT_EQ(s->sent, c.sent) << c.name;
    EXPECT_EQ(line_rate, c.rate) << c.name;
    EXPECT_NE(s->screen.find(c.shown), std::string::npos) << c.name << ": " << s->screen;
    // 300 is also the starting rate, so line_rate alone can't tell "left alone" from "set to 300";
    // the absent message does.
    if (c.rate == 300) {
      EXPECT_EQ(s->screen.find("Baudrate"), std::string::npos) << c.name;
    }
  }
}

TEST_F(Phones, LineIsKeptWithItsLineEndAndWithoutCr) {
  // One CR sits inside the number and one before the LF; both must go, while the LF stays.
  drive->write("PHONES.T", "crlf\tAT\rDT1\r\n");
  char line[PHONE_LINE_SIZE];
  ASSERT_EQ(find_phone_entry("crlf", line), 0);
  EXPECT_STREQ(line, "crlf\tATDT1\n");
}

TEST_F(Phones, LongLinesAreCut) {
  // 5 + 90 characters before the LF: the first read keeps 79 of them (5 + 74 nines), which leaves
  // 16 nines and the LF. That remainder comes before the real 9999 entry and so is found first.
  std::string longline = "long\t" + std::string(90, '9') + "\n";
  drive->write("PHONES.T", longline + "9999\tATDTREST\n");
  char line[PHONE_LINE_SIZE];
  ASSERT_EQ(find_phone_entry("long", line), 0);
  EXPECT_EQ(strlen(line), 79u);
  // The rest of the long line reads as a line of its own.
  ASSERT_EQ(find_phone_entry("9999", line), 0);
  EXPECT_EQ(std::string(line), std::string(16, '9') + "\n");
}

TEST_F(Phones, MissingDirectory) {
  EXPECT_EQ(call("any"), -1);
  EXPECT_EQ(s->screen, "Cannot open PHONES.T\n");
}

TEST_F(Phones, LookupClosesTheTransmitFileAndLeavesTheSlotClosed) {
  drive->write("PHONES.T", PHONES);
  drive->write("UP.TXT", "data");
  char up[] = "UP.TXT";
  ASSERT_EQ(open_transmit_file(up), 0);
  EXPECT_EQ(call("plain"), 0);
  EXPECT_FALSE(transfer_files.transmit_open);
}

TEST_F(Phones, CallClearsThePerCallOptions) {
  drive->write("PHONES.T", PHONES);
  // Each option starts at the opposite of what the call must leave behind.
  options.cis_mode = 0xFF;
  options.lineprinter = 0xFF;
  options.go = 0;
  EXPECT_EQ(call("plain"), 0);
  EXPECT_EQ(options.cis_mode, 0);
  EXPECT_EQ(options.lineprinter, 0);
  EXPECT_NE(options.go, 0);
}

// Only the text is folded, so the patterns are given in lower case.
TEST(FindTextNocase, MasksAndLowersTheText) {
  struct Case {
    const char* text;
    const char* pattern;
    int at;  // -1: not found
  } cases[] = {
      {"name\tB1200", "\tb", 4},
      {"name\tb1200", "\tb", 4},
      {"name\t\xC2"
       "1200",
       "\tb", 4},  // bit 7 masked: C2h is 'B'
      {"name\tx\tb9600", "\tb", 6},
      {"name b1200", "\tb", -1},
      {"", "\tb", -1},
      {"ab", "abc", -1},
  };
  for (auto& c : cases) {
    const char* at = find_text_nocase(c.text, c.pattern);
    EXPECT_EQ(at ? static_cast<int>(at - c.text) : -1, c.at) << c.text;
  }
}

}  // namespace
