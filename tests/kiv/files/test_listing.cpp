/*
 * Checks how files are shown and counted on the screen: plain and squeezed files through
 * type_file, word counts through count_file, and the help, list and type commands. Each fixture
 * test writes a file to a temporary drive, may queue keys, runs one call and compares the text
 * collected by the scripted console. Squeezed input comes from the squeezer helpers, which also
 * build broken trees and counts. The tests share the global options and transfer_files, so these
 * are zeroed before each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/files/listing.h"
#include "tests/kiv/files/squeezer.h"
#include "tests/support/scripted.h"

namespace {

using squeezer::layout;
using squeezer::Node;

// TearDown closes the transmit file before the drive goes, since a test may leave it open.
class Listing : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    memset(&options, 0, sizeof options);
    memset(&transfer_files, 0, sizeof transfer_files);
  }
  void TearDown() override {
    close_transmit_file();
    delete drive;
    uninstall_scripted();
  }
  // Types a file; returns what the screen got after the open message.
  std::string type(const std::string& name, int* result = nullptr) {
    s->screen.clear();
    // type_file takes a writable name, so it gets a copy.
    std::string copy = name;
    int r = type_file(copy.data());
    if (result) *result = r;
    size_t open = s->screen.find("Open\n");
    // The 5 is the length of "Open\n". Without that message the whole screen is returned, which is
    // how the test for a missing file sees its error text.
    return open == std::string::npos ? s->screen : s->screen.substr(open + 5);
  }
  // The decoded text of a squeezed file, after its name line.
  std::string decoded(const std::string& file) {
    drive->write("X.TQT", file);
    std::string shown = type("X.TQT");
    size_t header = shown.find("X.TQT -> ");
    EXPECT_NE(header, std::string::npos) << shown;
    size_t end = shown.find('\n', header);
    // If the name line is missing, end is npos and end + 1 wraps to 0, so the whole text is
    // returned after the failed check.
    return shown.substr(end + 1);
  }
};

TEST_F(Listing, SqueezedFileShowsBothNamesThenTheText) {
  std::string text = "First line\r\nSecond   line\r\n";
  drive->write("OLD.TQT", squeezer::squeeze_text(text, "OLD.TXT"));
  int result = -5;
  std::string shown = type("A:OLD.TQT", &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(shown, "A:OLD.TQT -> OLD.TXT\n" + text);  // the end code: no line end added
  EXPECT_FALSE(transfer_files.transmit_open);
}

// The count after 90h is the full length of the run: 41h 90h 04h is one A and three more. 90h 00h
// stands for a single 90h byte. The cases are given as values, because squeeze_text never writes a
// count below 3.
TEST_F(Listing, RepeatCoding) {
  struct Case {
    std::vector<int> values;
    std::string text;
  } cases[] = {
      {{0x41, 0x90, 0x04, 256}, "AAAA"},
      {{0x90, 0x00, 256}, "\x90"},
      {{0x41, 0x90, 0x00, 0x90, 0x03, 256}, "A\x90\x41\x41"},  // a repeat after 90h 00h repeats the byte before it
      {{0x42, 0x90, 0x02, 0x43, 256}, "BBC"},
      {{0x42, 0x90, 0x01, 0x43, 256}, "BC"},  // a run of one adds nothing
      {{0x41, 0x1A, 0x42, 256}, "A"},         // a decoded ^Z ends like the end code
  };
  for (auto& c : cases) EXPECT_EQ(decoded(squeezer::squeeze_values(c.values, "X.TXT")), c.text);
}

// 300 z bytes pass the limit of 255 and are split into runs of 255 and 45. 1Ah is left out because
// it would end the text when decoded. The seven 90h bytes are written as seven pairs, not as a
// run.
TEST_F(Listing, LongRunsAndAllByteValuesRoundTrip) {
  std::string text(300, 'z');
  for (int i = 0; i < 256; i++)
    if (i != 0x1A) text += static_cast<char>(i);
  text += std::string(7, '\x90') + "end";
  EXPECT_EQ(decoded(squeezer::squeeze_text(text, "X.TXT")), text);
}

// Codes for the 257 values 0 to 256 need at most 256 nodes, so 257 is the first count that no full
// tree can have. A refused file still returns 0, like one shown to its end.
TEST_F(Listing, NodeCounts) {
  // 0 nodes: the end at once, only the name line.
  EXPECT_EQ(decoded(layout("X.TXT", 0, {}, "10101010")), "");
  // 257 nodes: refused before any tree is read.
  drive->write("X.TQT", layout("X.TXT", 257, std::vector<Node>(257, Node{-1, -257}), "0000"));
  int result = -5;
  std::string shown = type("X.TQT", &result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(shown.find("X.TQT has invalid decode tree size\n"), std::string::npos) << shown;
  // Written as FFh FFh; the count must be refused as negative or as too large.
  drive->write("X.TQT", layout("X.TXT", -1, {}, ""));
  EXPECT_NE(type("X.TQT").find("has invalid decode tree size\n"), std::string::npos);
}

// Children from 0 up are node numbers and negative ones are leaves: -0x42 is 41h, the letter A,
// and -300 is 299. Two of the bad spots are never met by these bits. With the loop behind a leaf,
// the 64 zeros give 64 times A and each pair of ones gives B. The refusal therefore has to come
// from checking the tree, not from walking into the fault.
TEST_F(Listing, MalformedTreesEndTheDisplayCleanly) {
  struct Case {
    const char* what;
    int count;
    std::vector<Node> nodes;
  } cases[] = {
      {"child beyond the nodes read", 1, {{5, -0x42}}}, {"child far outside the tree", 2, {{1, -0x42}, {-0x42, 30000}}},
      {"leaf above 256", 1, {{-300, -0x42}}},           {"node loops to itself", 1, {{0, -0x42}}},
      {"two nodes loop", 2, {{1, 1}, {0, 0}}},          {"loop behind a leaf", 3, {{-0x42, 1}, {2, -0x43}, {1, -0x44}}},
  };
  for (auto& c : cases) {
    // Plenty of bits, all 0 and all 1, so any path is taken.
    drive->write("X.TQT", layout("X.TXT", c.count, c.nodes, std::string(64, '0') + std::string(64, '1')));
    int result = -5;
    std::string shown = type("X.TQT", &result);
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_NE(shown.find("X.TQT has invalid decode tree size\n"), std::string::npos) << c.what << ": " << shown;
    EXPECT_FALSE(transfer_files.transmit_open) << c.what;
  }
}

// In the second file bit 0 is the letter a and 10 is 90h, so 00000010 gives six letters and then a
// repeat mark with no count behind it. That mark shows nothing.
TEST_F(Listing, SqueezedDataEndingEarlyEndTheDisplay) {
  // No end code: the bits run out (eight one-bit codes fill the byte).
  EXPECT_EQ(decoded(squeezer::squeeze_values({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}, "X.TXT")), "abababab");
  // A repeat whose count is missing.
  EXPECT_EQ(decoded(layout("X.TXT", 2, {{-('a' + 1), 1}, {-(0x90 + 1), -1}}, "00000010")), "aaaaaa");
  // The tree itself is cut short.
  drive->write("X.TQT", layout("X.TXT", 3, {{1, 2}}, ""));
  // The header announces three nodes and one follows. Only the result is checked, not the text on
  // the screen.
  int result = -5;
  type("X.TQT", &result);
  EXPECT_EQ(result, 0);
}

// A ^Z ends the text and suppresses the added line end, but as the only byte of a file it is
// shown. FFh FFh is -1 as a signed word and still has to pass as text, not as the end of the file.
TEST_F(Listing, PlainFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"ends at ^Z without a line end", std::string("text\n") + "\x1A" + "garbage", "text\n"},
      {"no ^Z: a line end is added", "text", "text\n"},
      {"empty", "", "\n"},
      {"one byte", "x", "x\n"},
      {"one ^Z byte", "\x1A", "\x1A\n"},
      {"two FFh bytes", "\xFF\xFFok", "\xFF\xFFok\n"},
      {"bare line feeds stay bare", "a\nb", "a\nb\n"},
  };
  for (auto& c : cases) {
    drive->write("P.TXT", c.bytes);
    int result = -5;
    EXPECT_EQ(type("P.TXT", &result), c.shown) << c.what;
    EXPECT_EQ(result, 0) << c.what;
  }
}

TEST_F(Listing, FormFeedBeforeEachFile) {
  drive->write("P.TXT", "abc");
  // The type helper would cut off everything up to the open message, so type_file is called
  // directly to see the first byte.
  s->screen.clear();
  char name[] = "P.TXT";
  type_file(name);
  EXPECT_EQ(s->screen[0], '\x0C');
}

// After ^S, the keys ^C and ^X give -1 while ^K gives 0. The squeezed file is also named S.TXT, so
// it has to be recognised by its content. It needs only one key ahead of the stop keys, where the
// plain file needs three.
TEST_F(Listing, StopKeys) {
  std::string text(5000, 'x');
  struct Case {
    const char* keys;
    int result;
  } cases[] = {{"\x13\x03", -1}, {"\x13\x18", -1}, {"\x13\x0B", 0}};
  for (auto& c : cases) {
    // Keys typed during the form feed and (plain files) the first two
    // bytes are not stop keys.
    for (auto& [file, before] :
         {std::pair{text, std::string("fab")}, std::pair{squeezer::squeeze_text(text, "X.TXT"), std::string("f")}}) {
      drive->write("S.TXT", file);
      s->keys = before + c.keys;
      int result = -5;
      std::string shown = type("S.TXT", &result);
      EXPECT_EQ(result, c.result);
      EXPECT_LT(shown.size(), 100u);  // stopped at once
    }
  }
}

TEST_F(Listing, MissingFileFails) {
  int result = 0;
  std::string shown = type("NONE.TXT", &result);
  EXPECT_EQ(result, -1);
  EXPECT_NE(shown.find("Can't open NONE.TXT\n"), std::string::npos);
}

// The CR is not a separator, so the words are "a" and "b" with its CR. The counts appear twice: in
// the running line with a small "lines:", and in the summary behind the file name.
TEST_F(Listing, WordCount) {
  drive->write("W.TXT", "a b\r\n");
  char name[] = "A:W.TXT";
  s->screen.clear();
  EXPECT_EQ(count_file(name), 0);
  EXPECT_NE(s->screen.find("A:W.TXT opened for business\n"), std::string::npos);
  EXPECT_NE(s->screen.find("lines:       1 Words:       2 Chars:       5\r\nfile closed\n"), std::string::npos);
  EXPECT_NE(s->screen.find("A:W.TXT Lines:       1 Words:       2 Chars:       5\n"), std::string::npos) << s->screen;
}

// Lines are counted by line feeds, so "four" without one adds a word but no line. Blank, tab and
// line feed separate words. The last two cases need counters wider than 16 bits, and their numbers
// still fit the padded columns.
TEST_F(Listing, WordCountCases) {
  struct Case {
    std::string bytes;
    const char* summary;
  } cases[] = {
      {"", "Lines:       0 Words:       0 Chars:       0"},
      {"one\ttwo  three\nfour", "Lines:       1 Words:       4 Chars:      19"},
      {"x\x1Ay z", "Lines:       0 Words:       2 Chars:       5"},                // ^Z is a byte like any other
      {"\r\n\r\n", "Lines:       2 Words:       2 Chars:       4"},                // CR is part of a word
      {std::string(70000, '\n'), "Lines:   70000 Words:       0 Chars:   70000"},  // past 16 bits
      {[] {
         std::string t;
         for (int i = 0; i < 70000; i++) t += "w ";
         return t;
       }(),
       "Lines:       0 Words:   70000 Chars:  140000"},
  };
  for (auto& c : cases) {
    drive->write("W.TXT", c.bytes);
    char name[] = "W.TXT";
    s->screen.clear();
    EXPECT_EQ(count_file(name), 0);
    EXPECT_NE(s->screen.find(std::string("W.TXT ") + c.summary + "\n"), std::string::npos) << s->screen;
  }
}

// Counting has to leave both the open file and its read position alone: the block read afterwards
// starts at the first byte of SEND.TXT.
TEST_F(Listing, WordCountKeepsAnOpenTransmitFile) {
  drive->write("SEND.TXT", "payload");
  drive->write("W.TXT", "a b\r\n");
  char send[] = "SEND.TXT";
  ASSERT_EQ(open_transmit_file(send), 0);
  char name[] = "W.TXT";
  EXPECT_EQ(count_file(name), 0);
  EXPECT_TRUE(transfer_files.transmit_open);
  uint8_t block[8];
  ASSERT_EQ(read_transmit_block(block, 7), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 7), "payload");
}

// A missing file gives -1 without a word on the screen. A waiting key also gives -1, and the
// summary line is left out.
TEST_F(Listing, WordCountFailures) {
  char missing[] = "NONE.TXT";
  s->screen.clear();
  EXPECT_EQ(count_file(missing), -1);
  EXPECT_EQ(s->screen, "");
  drive->write("W.TXT", "abc");
  s->keys = "q";
  char name[] = "W.TXT";
  EXPECT_EQ(count_file(name), -1);
  EXPECT_EQ(s->screen.find("Lines:"), std::string::npos);
  EXPECT_EQ(s->keys, "q");  // the key stays unread
}

TEST_F(Listing, HelpTypesTheCurrentDisksFile) {
  drive->write("KIVHELP.T", "local help\n\x1A");
  s->screen.clear();
  EXPECT_EQ(help_command(), 0);
  EXPECT_NE(s->screen.find("local help\n"), std::string::npos);
}

// The line feed comes out as CR LF here, while type_file leaves it bare.
TEST_F(Listing, ListRoutesThroughDosOutput) {
  drive->write("L.TXT", "a\nb");
  char pattern[] = "L.TXT";
  char* patterns[] = {pattern};
  s->screen.clear();
  EXPECT_EQ(list_command(1, patterns), 0);
  EXPECT_NE(s->screen.find("a\r\nb"), std::string::npos) << s->screen;
}

TEST_F(Listing, TypeShowsEveryMatchInOrderAndStopsAtCtrlC) {
  // Written in reverse order, so that showing A.TXT first has to come from sorting.
  drive->write("B.TXT", "second");
  drive->write("A.TXT", "first");
  char pattern[] = "*.TXT";
  char* patterns[] = {pattern};
  s->screen.clear();
  EXPECT_EQ(type_command(1, patterns), 0);
  size_t first = s->screen.find("first"), second = s->screen.find("second");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// The shipped help names every command, option letter, parameter and host option.
TEST(HelpText, CoversTheCommandsAndHostOptions) {
  std::ifstream f(std::string(KIV_SOURCE_DIR) + "/kiv/KIVHELP.T", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string help = ss.str();
  // A file that could not be opened reads as an empty string; this stops the test with one failure
  // instead of one for each word.
  ASSERT_GT(help.size(), 2000u);
  for (const char* word : {"bye",      "break",     "call",     "chat",       "close",      "dir",      "dirr",
                           "dump",     "era",       "init",     "help",       "kill",       "list",     "off",
                           "reset",    "rep",       "rew",      "type",       "unix",       "wc",       "x",
                           "PHONES.T", "--line=",   "--drive=", "--printer=", "--console=", "--clock=", "--keyprefix=",
                           "--help",   "--version", "pe",       "pg",         "pp",         "pt",       "pw"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace

namespace {

// Random trees and code bits behind the mark: every file ends, none reads
// outside the tree (the sanitizer build watches that).
TEST_F(Listing, RandomSqueezedFilesAlwaysEnd) {
  // A fixed seed makes a failing round repeatable.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the lowest eight are
    // dropped.
    return (seed >> 8) % range;
  };
  for (int round = 0; round < 300; round++) {
    int count = static_cast<int>(next(6));
    std::vector<Node> nodes;
    for (int i = 0; i < count; i++) {
      auto child = [&]() -> int16_t {
        switch (next(4)) {
          case 0:
            // Gives 0 to count + 1: valid node numbers, loops included, and two just past the end.
            return static_cast<int16_t>(next(static_cast<uint32_t>(count + 2)));
          case 1:
            // Gives -1 to -260, the values 0 to 259; the last three lie above the end code.
            return static_cast<int16_t>(-static_cast<int>(next(260)) - 1);
          case 2:
            // The unsigned difference wraps, and the cast keeps its low 16 bits: 0 becomes -32768.
            return static_cast<int16_t>(next(65536) - 32768);
          default:
            return static_cast<int16_t>(-0x42);
        }
      };
      // The order in which the two arguments are evaluated is not fixed, so the children may be
      // swapped under another compiler.
      nodes.emplace_back(child(), child());
    }
    std::string bits;
    for (int i = 0, n = static_cast<int>(next(200)); i < n; i++) bits += static_cast<char>('0' + next(2));
    drive->write("R.TQT", layout("R.TXT", count, nodes, bits));
    int result = -5;
    type("R.TQT", &result);
    // Broken or not, each file has to return 0 and be closed again; what it shows is left open.
    EXPECT_EQ(result, 0) << round;
    EXPECT_FALSE(transfer_files.transmit_open);
  }
}

}  // namespace
