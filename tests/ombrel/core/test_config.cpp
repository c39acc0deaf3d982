// The configuration table: every letter, the settings it flips and the
// bytes it writes into the serial configuration block.
#include <string>

#include "tests/ombrel/ombrel_fixture.h"

namespace {

// Runs config_table() on scripted keys and checks what it leaves behind: the screen text, the
// term_config fields and the bytes in s->config. A script holds the selection letters, any text a
// letter asks for, and usually a CR to leave the table. term_config carries over from one call to
// the next within a test, so the case loops reset the fields they compare.
const std::string E = "\x1b";

class Config : public OmbrelTest {};

TEST_F(Config, TableIsDrawnAsAUserSeesIt) {
  s->keys = "\r";
  config_table();
  std::string expected = E + "E" +
                         dos_text("\t\t" + E + "pCONFIGURATION TABLE -- Enter letter of your selection" + E + "q\n" +
                                  "\n   Current  Serial Port Baud Rate = DEFAULT,   Parity = NONE\n\n"
                                  "\ta)  300 baud\t\td) 1800\t\t\tg) 4800\n"
                                  "\tb)  600\t\t\te) 2000\t\t\th) 9600\n"
                                  "\tc) 1200\t\t\tf) 2400\t\t\ti) 19.2Kb\n\n"
                                  "\tParity:\tj) NONE\t\tk) ODD\t\tl) EVEN\n\n"
                                  "\tm) Turn ECHO ON \tn) Turn CHAT  ON\to) Turn COLOR  ON\n\n"
                                  "\tp) Change PHONEBOOK From : phone.bk \n\n"
                                  "\tq) Set Xmodem to CRC\n\n\n\n"
                                  "\tr) SAVE CAPTURE BUFFER\t\t\t(CR) EXIT\n") +
                         E + "E" + dos_text("\n(Back in Terminal Mode)\n");
  EXPECT_EQ(s->screen, expected);
}

TEST_F(Config, RatesAndParitiesReachTheConfigurationBlock) {
  struct Case {
    char key;
    int baud_index, parity_index;
    uint8_t rate_code, mode;
  } cases[] = {
      {'a', 1, 0, 6, 0},  {'b', 2, 0, 7, 0},    {'c', 3, 0, 8, 0},    {'d', 4, 0, 9, 0},
      {'e', 5, 0, 10, 0}, {'f', 6, 0, 11, 0},   {'g', 7, 0, 12, 0},   {'h', 8, 0, 13, 0},
      {'I', 9, 0, 14, 0}, {'j', 0, 0, 3, 0x4C}, {'k', 0, 1, 3, 0x58}, {'L', 0, 2, 3, 0x78},
  };
  for (const Case& c : cases) {
    term_config.baud_index = 0;
    term_config.parity_index = 0;
    // 3 and 0 are values no letter here writes, so a rate letter that touched the format byte, or
    // a parity letter that touched the rate, would show up.
    s->config[AUX_RATE] = 3;
    s->config[AUX_FORMAT] = 0;
    s->keys = std::string(1, c.key) + "\r";
    config_table();
    EXPECT_EQ(term_config.baud_index, c.baud_index) << c.key;
    EXPECT_EQ(term_config.parity_index, c.parity_index) << c.key;
    EXPECT_EQ(s->config[AUX_RATE], c.rate_code) << c.key;
    EXPECT_EQ(s->config[AUX_FORMAT], c.mode) << c.key;
  }
  // The current names head the table.
  s->screen.clear();
  term_config.baud_index = 9;
  term_config.parity_index = 2;
  s->keys = "\r";
  config_table();
  EXPECT_NE(shown().find("Baud Rate = 19.2Kb,   Parity = EVEN"), std::string::npos);
}

// Chat drags echo along both ways. In "mnn", m sets echo, the first n sets chat with echo already
// on, and the second n clears both.
TEST_F(Config, FlagsEchoChatColourAndCheckMode) {
  struct Case {
    const char* what;
    std::string keys;
    int echo, chat, colour, crc;
  } cases[] = {
      {"echo on", "m\r", 1, 0, 0, 0},
      {"echo on and off", "mM\r", 0, 0, 0, 0},
      {"chat turns echo on", "n\r", 1, 1, 0, 0},
      {"chat off turns echo off though it was on first", "mnn\r", 0, 0, 0, 0},
      {"colour", "o\r", 0, 0, 1, 0},
      {"check mode", "Q\r", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    term_config.local_echo = term_config.chat = term_config.colour = term_config.xmodem_crc = 0;
    s->keys = c.keys;
    config_table();
    EXPECT_EQ(term_config.local_echo, c.echo) << c.what;
    EXPECT_EQ(term_config.chat, c.chat) << c.what;
    EXPECT_EQ(term_config.colour, c.colour) << c.what;
    EXPECT_EQ(term_config.xmodem_crc, c.crc) << c.what;
  }
  s->screen.clear();
  // The menu names the setting a key would switch to, not the present one, so CRC in force shows
  // CHECKSUM and echo on shows OFF.
  term_config.xmodem_crc = 1;
  term_config.local_echo = 1;
  s->keys = "\r";
  config_table();
  EXPECT_NE(shown().find("Set Xmodem to CHECKSUM"), std::string::npos);
  EXPECT_NE(shown().find("Turn ECHO OFF"), std::string::npos);
}

// Turning colour off writes ESC y1 but leaves labels_on at 1. The first D CHR therefore counts as
// switching the labels off and writes ESC y1 again; the second draws the line.
TEST_F(Config, ColourOffTakesTheLabelLineAlongUntilDChrTwice) {
  term_state.labels_on = 1;
  s->keys = "o";
  s->keys += "o\r";
  config_table();
  EXPECT_NE(s->screen.find(E + "m71"), std::string::npos);
  EXPECT_NE(s->screen.find(E + "y1" + E + "m70"), std::string::npos);
  EXPECT_EQ(term_state.labels_on, 1);
  s->screen.clear();
  s->keys = E + "N";
  run_passes();
  EXPECT_EQ(s->screen, E + "y1");
  s->keys = E + "N";
  run_passes();
  EXPECT_NE(s->screen.find(E + "x1"), std::string::npos);
}

TEST_F(Config, PhoneBookNameMayBeEmptied) {
  term_state.book_loaded = 1;
  // The first CR is the empty name, the second leaves the table. Even an empty name clears
  // book_loaded.
  s->keys = "p\r\r";
  config_table();
  EXPECT_STREQ(term_config.phone_book_name, "");
  EXPECT_EQ(term_state.book_loaded, 0);
  EXPECT_NE(shown().find(dos_text("\nEnter Filename of Alternate Phonebook  ==> ")), std::string::npos);
  s->keys = "Pother.bk\r\r";
  config_table();
  EXPECT_STREQ(term_config.phone_book_name, "other.bk");
}

TEST_F(Config, InvalidKeysAndAFunctionKey) {
  // F4 is ESC V: two invalid entries. F0 is ESC J: one, then parity NONE.
  s->keys = E + "V" + E + "J\r";
  config_table();
  EXPECT_EQ(count(shown(), dos_text("\n\a*** INVALID ENTRY  (use CR to exit) ***\n")), 3);
  // Each refused key is followed by a pause of 2000 NULs, so three of them give 6000.
  EXPECT_EQ(count(s->screen, std::string(1, '\0')), 3 * 2000);
  EXPECT_EQ(s->config[AUX_FORMAT], 0x4C);
}

// Neither script has a CR for the table itself: r ends it, with or without the dialogue. The CR
// after held.txt belongs to the file name.
TEST_F(Config, SaveLetterRunsTheDialogueOnlyWithTextHeld) {
  s->keys = "r";
  config_table();
  EXPECT_EQ(shown().find("Unsaved"), std::string::npos);
  EXPECT_TRUE(s->keys.empty());
  capture_byte('x');
  s->keys = "rheld.txt\r";
  config_table();
  EXPECT_NE(shown().find("Capture Buffer Has Unsaved Data"), std::string::npos);
  EXPECT_EQ(drive->read("held.txt"), "x");
}

}  // namespace
