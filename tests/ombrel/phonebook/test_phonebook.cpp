// The phone book (F1) against a scripted keyboard and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ombrel/phonebook/phonebook.h"
#include "tests/ombrel/ombrel_fixture.h"

namespace {

class PhoneBook : public OmbrelTest {
 protected:
  // F1 with the given keys; returns what went to the modem.
  std::string dial(const std::string& keys) {
    s->keys = keys;
    s->sent.clear();
    s->screen.clear();
    dial_from_book();
    return s->sent;
  }
};

const std::string BOOK =
    "\eE  Boards\r\n"
    "(A) First  !30$ATDT111$\r\n"
    "(A) Second !62$ATDT222$\r\n"
    "(a) Lower  $ATDT333$\r\n"
    "(B) Plain  $ATDT444$\r\n"
    "(C) Rate0  !02$ATDT555$\r\n"
    "(D) Par3   !93$ATDT666$\r\n"
    "(E) Open   !11$ATDT777\r\n"
    "more\r\n";

TEST_F(PhoneBook, SelectionRules) {
  struct Case {
    const char* keys;
    const char* sent;
    int baud, parity;  // indices afterwards, starting from 5 (2000) and 1 (ODD)
    const char* last_line;
    bool not_found;  // the not-found message was shown
  } cases[] = {
      {"A", "ATDT111\r", 3, 0, "Baud Rate = 1200,   Parity = NONE", false},            // first of two equal
      {"a", "ATDT333\r", 5, 1, "Baud Rate = 2000,   Parity = ODD", false},             // case-exact, no "!"
      {"\eB", "ATDT444\r", 5, 1, "Baud Rate = 2000,   Parity = ODD", true},            // a function key
      {"C", "ATDT555\r", 5, 2, "Baud Rate = 2000,   Parity = EVEN", false},            // bad rate digit
      {"D", "ATDT666\r", 9, 1, "Baud Rate = 19.2Kb,   Parity = ODD", false},           // bad parity digit
      {"E", "ATDT777\r\nmore\r\n\r", 1, 1, "Baud Rate = 300,   Parity = ODD", false},  // no closing "$"
      {"Z\r", "", 5, 1, "Baud Rate = 2000,   Parity = ODD", true},                     // not there, then CR
      {"\r", "", 5, 1, "Baud Rate = 2000,   Parity = ODD", false},
      {"\x1b", "", 5, 1, "Baud Rate = 2000,   Parity = ODD", false},  // Escape alone leaves
      {"", "", 5, 1, "Baud Rate = 2000,   Parity = ODD", false},      // no keyboard: leaves
  };
  drive->write("phone.bk", BOOK);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
    term_config.baud_index = 5;
    term_config.parity_index = 1;
    EXPECT_EQ(dial(c.keys), c.sent);
    EXPECT_EQ(term_config.baud_index, c.baud);
    EXPECT_EQ(term_config.parity_index, c.parity);
    std::string text = shown();
    EXPECT_EQ(text.substr(text.size() - (strlen(c.last_line) + 8)), std::string("\eE\r\n") + c.last_line + "\r\n\r\n");
    EXPECT_EQ(text.find("Item Not Found In File -- Use CR to Quit") != std::string::npos, c.not_found);
    EXPECT_TRUE(s->keys.empty());
  }
}

TEST_F(PhoneBook, ShowsTheBookWithEscapeAsBracket) {
  drive->write("phone.bk", BOOK);
  dial("\r");
  std::string book_shown = BOOK;
  book_shown[0] = '[';
  EXPECT_EQ(shown().substr(0, 2 + book_shown.size()), "\eE" + book_shown);
}

TEST_F(PhoneBook, SettingsGoToTheConfigurationBlock) {
  drive->write("phone.bk", BOOK);
  dial("A");
  EXPECT_EQ(s->config[AUX_RATE], 3 + 5);
  EXPECT_EQ(s->config[AUX_FORMAT], parity_table[0].mode);
  dial("B");  // no "!": the block is not written again
  EXPECT_EQ(s->config[AUX_RATE], 3 + 5);
  dial("C");
  EXPECT_EQ(s->config[AUX_RATE], 3 + 5);
  EXPECT_EQ(s->config[AUX_FORMAT], parity_table[2].mode);
  dial("D");
  EXPECT_EQ(s->config[AUX_RATE], 9 + 5);
  EXPECT_EQ(s->config[AUX_FORMAT], parity_table[2].mode);
}

TEST_F(PhoneBook, EachDialByteIsFollowedByAPauseOf40Units) {
  drive->write("phone.bk", "(A) x $AT5$");
  std::vector<size_t> nuls_at_send;
  s->on_send = [&](Scripted& sc, uint8_t) {
    nuls_at_send.push_back(std::count(sc.screen.begin(), sc.screen.end(), '\0'));
  };
  EXPECT_EQ(dial("A"), "AT5\r");
  EXPECT_EQ(nuls_at_send, (std::vector<size_t>{0, 40, 80, 120}));
  EXPECT_EQ(std::count(s->screen.begin(), s->screen.end(), '\0'), 120);
}

TEST_F(PhoneBook, MissingBookShowsTheNameWithItsBlank) {
  EXPECT_EQ(dial("A"), "");
  EXPECT_EQ(s->screen, "\eECant Find phone.bk \r\n");
  EXPECT_EQ(term_state.book_loaded, 0);
  EXPECT_EQ(s->keys, "A");  // no key was taken
  strcpy(term_config.phone_book_name, "other.bk");
  drive->write("OTHER.BK", "(Q)$ATQ$");
  EXPECT_EQ(dial("Q"), "ATQ\r");
}

TEST_F(PhoneBook, BookIsKeptUntilMarkedNotLoaded) {
  drive->write("phone.bk", "(A)$ATDT1$");
  EXPECT_EQ(dial("A"), "ATDT1\r");
  EXPECT_EQ(term_state.book_loaded, 1);
  drive->write("phone.bk", "(A)$ATDT2$");
  EXPECT_EQ(dial("A"), "ATDT1\r");  // read once
  term_state.book_loaded = 0;       // DIR, the shell or a new name
  EXPECT_EQ(dial("A"), "ATDT2\r");
}

TEST_F(PhoneBook, BookOver5376BytesIsCutThere) {
  std::string book(BOOK_AREA_SIZE - 10, '.');
  book += "(Y)$ATDT12345$\r\n(Z)$ATDTZ$\r\n";
  drive->write("phone.bk", book);
  EXPECT_EQ(dial("Y"), "ATDT12\r");  // the dial text runs to the cut
  EXPECT_EQ(book_length, BOOK_AREA_SIZE);
  EXPECT_EQ(dial("Z\r"), "");
  EXPECT_NE(shown().find("Item Not Found"), std::string::npos);
  std::string text = shown();
  EXPECT_EQ(text.find("(Z)"), std::string::npos);
}

TEST_F(PhoneBook, OddlyPlacedMarks) {
  struct Case {
    const char* book;
    const char* keys;
    const char* sent;
    int baud;
  } cases[] = {
      {"((A)$AT1$", "A\r", "", 0},      // the scan goes on behind the compared byte
      {"x((A)$AT1$", "(", "AT1\r", 0},  // so "((" makes "(" a selector
      {"(A)!7", "A", "\r", 0},          // no "$": nothing to dial but CR
      {"(A)x!12z", "A", "\r", 1},       // no "$": the four bytes before the end count
      {"(A!45$AT", "A", "AT\r", 4},     // settings right behind the selector; parity 5 ignored
      {"(A$AT", "A", "AT\r", 0},        // fewer than four bytes before the dial text
      {"(", "(\r", "", 0},              // a mark at the very end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book);
    drive->write("phone.bk", c.book);
    term_state.book_loaded = 0;
    term_config.baud_index = 0;
    EXPECT_EQ(dial(c.keys), c.sent);
    EXPECT_EQ(term_config.baud_index, c.baud);
  }
}

}  // namespace
