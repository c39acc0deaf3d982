/*
 * Checks how option letters and parameter words change the global options, and which functions set
 * or clear which fields. parse_options takes a string of letters and the value to apply, FFh for
 * on and 0 for off, though some letters invert, count or ignore it. parse_transfer_options has
 * letters of its own, and set_parameter reads a letter and a number. The fields are shared state,
 * so the fixture resets them before each test, and the loops over tables call SetUp again for each
 * row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kiv/command/options.h"
#include "kiv/terminal/terminal.h"
#include "tests/support/scripted.h"

namespace {

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_option_defaults leaves capture_on and jove_mode as they are, so without this they would
    // carry over from the test before.
    memset(&options, 0, sizeof options);
    set_option_defaults();
    clear_command_options();
  }
};

TEST_F(Options, UnknownLetterFailsAfterApplyingTheLettersBeforeIt) {
  // 'u' is the unknown letter. The 'a' and 'e' before it are not taken back when the call fails.
  EXPECT_EQ(parse_options("aeu", 0xFF), -1);
  EXPECT_EQ(options.auto_lf, 0xFF);
  EXPECT_EQ(options.echo, 0xFF);
}

TEST_F(Options, LettersAndTheirFields) {
  // Mostly the value is stored as given. 'f' turns it round, since full duplex on means
  // half_duplex off; 'v' adds one for each letter, even with 0; '!' inverts the value for the
  // letter behind it, so "a!a" sets auto_lf and clears it again.
  struct Case {
    const char* tail;
    uint8_t value;
    uint8_t OptionFlags::*field;
    uint8_t expect;
  } cases[] = {
      {"2", 0xFF, &OptionFlags::cis_mode, 0xFF},
      {"a", 0xFF, &OptionFlags::auto_lf, 0xFF},
      {"e", 0xFF, &OptionFlags::echo, 0xFF},
      {"h", 0xFF, &OptionFlags::half_duplex, 0xFF},
      {"f", 0, &OptionFlags::half_duplex, 1},
      {"f", 0xFF, &OptionFlags::half_duplex, 0},
      {"g", 0, &OptionFlags::go, 0},
      {"i", 0xFF, &OptionFlags::transparent, 0xFF},
      {"l", 0xFF, &OptionFlags::lineprinter, 0xFF},
      {"o", 0xFF, &OptionFlags::exit_at_prompt, 0xFF},
      {"q", 0xFF, &OptionFlags::host_paced, 0xFF},
      {"t", 0xFF, &OptionFlags::pacing_on, 0xFF},
      {"x", 0xFF, &OptionFlags::exit_after_send, 0xFF},
      {"z", 0xFF, &OptionFlags::eof_on_ctrl_z, 0xFF},
      {"vv", 0xFF, &OptionFlags::view_level, 2},
      {"v", 0, &OptionFlags::view_level, 1},
      {"s", 0xFF, &OptionFlags::squelch_mode, 0xFF},
      {"s", 0xFF, &OptionFlags::capture_on, 0},
      {"s", 0, &OptionFlags::capture_on, 1},
      {"d", 0, &OptionFlags::capture_on, 1},
      {"sd", 0, &OptionFlags::capture_on, 1},
      {"!e", 0xFF, &OptionFlags::echo, 0},
      {"a!a", 0xFF, &OptionFlags::auto_lf, 0},
  };
  for (auto& c : cases) {
    SetUp();
    // Any result from 0 up counts as success here; only a negative one is a refused letter.
    EXPECT_GE(parse_options(c.tail, c.value), 0) << c.tail;
    EXPECT_EQ(options.*c.field, c.expect) << c.tail << " value " << int(c.value);
  }
}

// The two calls differ only in the value: with squelch on, 0 turns capture off and FFh turns it
// on. The table above has the third case, where 0 without squelch still gives 1.
TEST_F(Options, CaptureOffOnlyWhenSquelchedAndOff) {
  options.squelch_mode = 0xFF;
  EXPECT_EQ(parse_options("d", 0), 0);
  EXPECT_EQ(options.capture_on, 0);
  EXPECT_EQ(parse_options("d", 0xFF), 0);
  EXPECT_EQ(options.capture_on, 1);
}

TEST_F(Options, SendModesAndNames) {
  struct Case {
    const char* tail;
    uint8_t value;
    uint8_t mode;
    const char* name;
  } cases[] = {{"b", 0xFF, 0x80, "BINARY"}, {"n", 0xFF, 2, "NL ONLY"},        {"p", 0xFF, 4, "WAIT FOR PROMPT"},
               {"r", 0xFF, 1, "CR ONLY"},   {"w", 0xFF, 3, "CR WAIT FOR NL"}, {"w", 0, 0, "CR WAIT FOR NL"}};
  for (auto& c : cases) {
    SetUp();
    EXPECT_EQ(parse_options(c.tail, c.value), 0);
    EXPECT_EQ(options.send_mode, c.mode) << c.tail;
    EXPECT_STREQ(options.send_mode_name, c.name) << c.tail;
  }
}

TEST_F(Options, KSetsLongBlocksWhateverTheValue) {
  EXPECT_EQ(parse_options("k", 0), 0);
  EXPECT_EQ(options.xfer_block, 1024);
}

// 1Fh is filled in only while escape_char is 0, so a chosen 27 survives turning the mode on.
// Turning it off clears the character in either case, even one chosen beforehand.
TEST_F(Options, JSetsTheEscapeCharacterOnlyWhenNoneWasSet) {
  EXPECT_EQ(parse_options("j", 0xFF), 0);
  EXPECT_EQ(options.escape_char, 0x1F);
  EXPECT_EQ(options.jove_mode, 0xFF);
  options.escape_char = 27;
  EXPECT_EQ(parse_options("j", 0xFF), 0);
  EXPECT_EQ(options.escape_char, 27);
  EXPECT_EQ(parse_options("j", 0), 0);
  EXPECT_EQ(options.escape_char, 0);
  EXPECT_EQ(options.jove_mode, 0);
}

TEST_F(Options, TransferLetters) {
  EXPECT_EQ(parse_transfer_options("7bckqtvy"), 0);
  EXPECT_EQ(options.xfer_mask, 0x7F);
  EXPECT_EQ(options.xfer_block, 1024);
  EXPECT_TRUE(options.xfer_batch && options.xfer_crc && options.xfer_quiet && options.xfer_then_term &&
              options.xfer_view && options.xfer_replace);
  // 'e' is an option letter but not a transfer letter, so it is refused here.
  EXPECT_EQ(parse_transfer_options("ce"), -1);
  clear_command_options();
  EXPECT_EQ(options.xfer_block, 128);
  EXPECT_EQ(options.xfer_mask, 0xFF);
  EXPECT_FALSE(options.xfer_crc || options.xfer_batch);
}

TEST_F(Options, Parameters) {
  EXPECT_EQ(set_parameter("e27"), 0);
  EXPECT_EQ(options.escape_char, 27);
  // The number ends at the first character that is not a digit, so "g62x" gives 62. At least one
  // digit has to follow the letter directly, which is why "w", "wx" and "p-1" fail below.
  EXPECT_EQ(set_parameter("g62x"), 0);
  EXPECT_EQ(options.go_char, 62);
  EXPECT_EQ(set_parameter("p100"), 0);
  EXPECT_EQ(options.pause_limit, 100);
  EXPECT_EQ(set_parameter("t9"), 0);
  EXPECT_EQ(options.pace_loops, 9);
  EXPECT_EQ(set_parameter("w0"), 0);
  EXPECT_EQ(options.pace_every, 0);
  for (const char* bad : {"w", "wx", "x5", "", "p-1"}) EXPECT_EQ(set_parameter(bad), -1) << bad;
}

// The escape character is a key terminal mode can read, 7 bits: one that
// could never be typed would leave no way out.
TEST_F(Options, EscapeCharacterIsASevenBitKeyThatLeavesTerminalMode) {
  install_scripted();
  struct Case {
    const char* tail;
    uint8_t escape;
  } cases[] = {{"e27", 27}, {"e300", 44}, {"e200", 72}, {"e2727", 39}, {"e128", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(set_parameter(c.tail), 0) << c.tail;
    EXPECT_EQ(options.escape_char, c.escape) << c.tail;
    // With 0 there is no key to try, so that row checks only the stored value.
    if (c.escape) {
      EXPECT_EQ(term_key(c.escape), 1) << c.tail;
    }
  }
  uninstall_scripted();
}

TEST_F(Options, CallClearsThePerCallFields) {
  // The letters make the fields nonzero first; 'j' also sets escape_char to 1Fh. Otherwise the
  // check below would pass without anything being cleared.
  parse_options("2hijlqstxz", 0xFF);
  options.go = 0;
  options.send_mode = SEND_CR_WAIT_FOR_NL;
  clear_call_options();
  EXPECT_FALSE(options.cis_mode || options.half_duplex || options.transparent || options.jove_mode ||
               options.escape_char || options.lineprinter || options.host_paced || options.squelch_mode ||
               options.pacing_on || options.exit_after_send || options.eof_on_ctrl_z || options.send_mode);
  // The resting value of go is FFh, not 0, so it is checked apart from the others.
  EXPECT_EQ(options.go, 0xFF);
}

TEST_F(Options, DefaultsOfInit) {
  // Filling with ABh, which is none of the defaults, tells a field that was set from one that was
  // left alone.
  memset(&options, 0xAB, sizeof options);
  set_option_defaults();
  EXPECT_EQ(options.go, 0xFF);
  EXPECT_EQ(options.pause_limit, 7500);
  EXPECT_EQ(options.pace_loops, 400);
  EXPECT_EQ(options.pace_every, 1);
  EXPECT_EQ(options.go_char, '\n');
  EXPECT_EQ(options.send_mode, 0);
  EXPECT_EQ(options.escape_char, 0);
  EXPECT_EQ(options.capture_on, 0xAB);  // left alone
  EXPECT_EQ(options.jove_mode, 0xAB);
}

}  // namespace
