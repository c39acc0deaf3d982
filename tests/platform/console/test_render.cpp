// The Heath-mode renderer: sequences in, ANSI out, whole and split.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/console.h"

namespace {

// Sends Heath escape sequences through console::Renderer and compares the bytes it appends to a
// string for an ANSI terminal. One table serves two tests, which render each row whole and then
// cut in two at every position, so the parser has to carry its state from one feed to the next. A
// renderer is reset with the terminal's height before anything else; setup and resize then send
// the scroll region, and restore gives the bytes that put the terminal back. Further tests cover
// the identify answer, the remembered 25th line and random input.
struct Case {
  const char* name;
  // Height of the terminal, which decides where the 25th line goes: row 25 on 25 or more rows, but
  // row 24 on 24, where the text then ends at row 23.
  int rows;
  std::string in;
  // Compared byte for byte; an empty string means the sequence must write nothing.
  std::string out;
};

// A new renderer for each call, so modes set by one row cannot colour the next.
std::string render(int rows, const std::string& in) {
  console::Renderer r;
  r.reset(rows);
  std::string out;
  r.feed(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
  return out;
}

// Both calls go to the same renderer and append to the same string. With at 0 or the full length,
// one of them is an empty feed.
std::string render_split(int rows, const std::string& in, size_t at) {
  console::Renderer r;
  r.reset(rows);
  std::string out;
  auto p = reinterpret_cast<const uint8_t*>(in.data());
  r.feed(p, at, out);
  r.feed(p + at, in.size() - at, out);
  return out;
}

// Kept apart from the letter behind it, because a hex escape takes in following hex digits:
// "\x1bE" would be read as one number.
const std::string E = "\x1b";

// ESC Y takes row and column as bytes counted from space: '7' is 55 - 31 = row 24 and 'o' is 111 -
// 31 = column 80. Clearing goes home and deletes 24 lines instead of erasing the screen, which
// spares the 25th. Colour digits are not in ANSI order: 1 is blue (ANSI 4), 2 red (1), 4 green
// (2), so ESC m71 becomes 37;44, while 70 selects the terminal's default colours.
const Case CASES[] = {
    {"text", 25, "abc", "abc"},
    {"LF gets CR by default", 25, "a\nb", "a\r\nb"},
    {"no CR on LF after ESC y 9", 25, E + "y9a\nb", "a\nb"},
    {"LF after CR with ESC x 8", 25, E + "x8\r", "\r\n"},
    {"bell backspace tab", 25, "\a\b\t", "\a\b\t"},
    {"other controls dropped", 25,
     "a\x0e\x0f\x0c\x05"
     "b",
     "ab"},
    {"bit 7 stripped", 25, "\xc1", "A"},
    {"clear keeps 25th line", 25, E + "E", E + "[H" + E + "[24M"},
    {"clear on 24 rows", 24, E + "E", E + "[H" + E + "[23M"},
    {"move home", 25, E + "Y  ", E + "[1;1H"},
    {"move last row, last column", 25, E + "Y7o", E + "[24;80H"},
    {"25th line on 25 rows", 25, E + "Y8 ", E + "[25;1H"},
    {"25th line on 40 rows", 40, E + "Y8P", E + "[25;49H"},
    {"25th line on 24 rows", 24, E + "Y8 ", E + "[24;1H"},
    {"row 24 on 24 rows stays above the 25th line", 24, E + "Y7 ", E + "[23;1H"},
    {"column too large goes to last", 25, E + "Y \x7f", E + "[1;80H"},
    {"column below range goes to last", 25, E + "Y \x05", E + "[1;80H"},
    {"row out of range keeps the row", 25, E + "Y9!", E + "[2G"},
    {"cursor keys and home", 25, E + "A" + E + "B" + E + "C" + E + "D" + E + "H",
     E + "[A" + E + "[B" + E + "[C" + E + "[D" + E + "[H"},
    {"reverse index", 25, E + "I", E + "M"},
    {"erase", 25, E + "K" + E + "o" + E + "l" + E + "J" + E + "b",
     E + "[K" + E + "[1K" + E + "[2K" + E + "[J" + E + "[1J"},
    {"erase to end on the 25th line stays on it", 25, E + "Y8 " + E + "J", E + "[25;1H" + E + "[K"},
    {"lines and characters", 25, E + "L" + E + "M" + E + "N" + E + "@" + E + "O",
     E + "[L" + E + "[M" + E + "[P" + E + "[4h" + E + "[4l"},
    {"save and restore", 25, E + "j" + E + "k", E + "7" + E + "8" + E + "[0m" + E + "(B"},
    {"restore brings back current attributes", 25, E + "j" + E + "p" + E + "k",
     E + "7" + E + "[7m" + E + "8" + E + "[0;7m" + E + "(B"},
    {"reverse video", 25, E + "pX" + E + "q", E + "[7mX" + E + "[27m"},
    {"normal colours", 25, E + "m70", E + "[39;49m"},
    {"white on blue", 25, E + "m71", E + "[37;44m"},
    {"red on green", 25, E + "m24", E + "[31;42m"},
    {"bad colour digits change nothing", 25, E + "m9z", E + "[39;49m"},
    {"wrap modes", 25, E + "v" + E + "w", E + "[?7h" + E + "[?7l"},
    {"cursor off and on", 25, E + "x5" + E + "y5", E + "[?25l" + E + "[?25h"},
    {"block and underline cursor", 25, E + "x4" + E + "y4", E + "[2 q" + E + "[4 q"},
    {"25th line on writes nothing", 25, E + "x1", ""},
    {"25th line off erases it", 25, E + "x1" + E + "y1", E + "7" + E + "[25;1H" + E + "[0m" + E + "[2K" + E + "8"},
    {"25th line off when off writes nothing", 25, E + "y1", ""},
    {"unknown modes", 25, E + "x?" + E + "x2" + E + "y7", ""},
    {"graphics", 25, E + "F`af^" + E + "G", E + "(0xql`" + E + "(B"},
    {"CSI passes", 25, E + "[1;31mhi" + E + "[0m", E + "[1;31mhi" + E + "[0m"},
    {"private CSI passes", 25, E + "[?25l", E + "[?25l"},
    {"controls inside CSI act", 25, E + "[1\n;2H", "\r\n" + E + "[1;2H"},
    {"overlong CSI dropped", 25, E + "[" + std::string(100, '1') + "mx", "x"},
    {"CAN ends a CSI", 25, E + "[12\x18x", "x"},
    {"OSC passes", 25, E + "]0;t\a" + E + "]2;u" + E + "\\", E + "]0;t\a" + E + "]2;u" + E + "\\"},
    {"OSC other than titles dropped", 25,
     E + "]52;c;aGk=\a" + E + "]4;1;rgb:ff/ff/ff" + E + "\\" + E + "]11;?\a" + E + "]10;x\ax", "x"},
    {"unknown sequences dropped", 25, E + "!a" + E + "(0b" + E + "<c" + E + "nd", "abcd"},
    {"reset", 25, E + "y9" + E + "z\n",
     E + "[0m" + E + "(B" + E + "[4l" + E + "[?7h" + E + "[?25h" + E + "[0 q" + E + "[1;24r" + E + "[H" + E +
         "[2J\r\n"},
};

TEST(Renderer, HeathSequencesBecomeAnsi) {
  for (const Case& c : CASES) EXPECT_EQ(render(c.rows, c.in), c.out) << c.name;
}

// A row of n bytes runs n + 1 times, with cuts inside escape sequences, numbers and titles. Output
// must not depend on how a program's writes are divided.
TEST(Renderer, SplitAnywhereGivesTheSameBytes) {
  for (const Case& c : CASES)
    for (size_t at = 0; at <= c.in.size(); at++)
      ASSERT_EQ(render_split(c.rows, c.in, at), c.out) << c.name << " split at " << at;
}

// The reply goes to answer, for the caller to pass on as input, and nothing is written to the
// terminal.
TEST(Renderer, IdentifyIsAnsweredAsKeys) {
  console::Renderer r;
  r.reset(25);
  std::string out;
  const uint8_t in[] = {0x1B, 'Z'};
  r.feed(in, 2, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.answer, "\x1b/K");
}

TEST(Renderer, SetupKeepsTheLayoutAndRestoreUndoesIt) {
  // Heights above 25 still scroll only rows 1 to 24, and a height of 0 is treated like 25.
  struct {
    int rows;
    std::string region;
  } cases[] = {{25, "\x1b[1;24r"}, {50, "\x1b[1;24r"}, {24, "\x1b[1;23r"}, {0, "\x1b[1;24r"}};
  for (auto& c : cases) {
    console::Renderer r;
    r.reset(c.rows);
    std::string out;
    r.setup(out);
    // Setting a scroll region moves the cursor home, so it has to stand between a cursor save and
    // restore. Position 0 means that setup begins with it.
    EXPECT_EQ(out.find("\x1b"
                       "7" +
                       c.region +
                       "\x1b"
                       "8"),
              0u)
        << c.rows;
  }
  console::Renderer r;
  r.reset(25);
  std::string out;
  // Switches on reverse video, hides the cursor, turns wrap off, and enters graphics and insert
  // mode, so that restore has something to undo in each.
  const std::string in =
      "\x1b"
      "p\x1bx5\x1bw\x1b"
      "F\x1b@";
  r.feed(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
  std::string undo;
  // The bytes start with CAN, which ends any sequence that a program left half sent; otherwise the
  // first of them could be swallowed by it.
  r.restore(undo);
  // Full scroll region, plain attributes, normal character set, insert off, wrap on and cursor
  // visible. Their order is not tested here.
  for (const char* part : {"\x1b[r", "\x1b[0m", "\x1b(B", "\x1b[4l", "\x1b[?7h", "\x1b[?25h"})
    EXPECT_NE(undo.find(part), std::string::npos) << part;
  // Modes a remote's CSI may have set are reset too: the alternate screen
  // (inside a cursor save, so the cursor stays), cursor keys and keypad,
  // reverse screen, mouse, focus and paste reports; attributes last.
  EXPECT_EQ(undo.find("\x18\x1b"
                      "7\x1b[?1049l"),
            0u)
      << undo;
  // A status line left on the 25th line is blanked, whatever the program
  // last said about it (the signal path prepares these bytes in advance).
  size_t blank = undo.find(
      "\x1b"
      "7\x1b[25;1H\x1b[2K\x1b"
      "8");
  EXPECT_NE(blank, std::string::npos) << undo;
  EXPECT_GT(blank, undo.find("\x1b[0m"));  // blanked in the normal colours
  size_t modes = undo.find("\x1b[?1;5;1000;1002;1003;1004;1005;1006;1015;2004l\x1b>");
  EXPECT_NE(modes, std::string::npos) << undo;
  // Attributes are reset after the modes.
  EXPECT_LT(modes, undo.find("\x1b[0m"));
  EXPECT_LE(undo.size(), 256u);  // what the signal path can hold
  // Resizing re-sends the region.
  std::string again;
  // On 24 rows the region shrinks to 23, leaving the last row for the 25th line.
  r.resize(24, again);
  EXPECT_NE(again.find("\x1b[1;23r"), std::string::npos);
  // The text below the screen follows the new size.
  out.clear();
  // The same ESC Y that meant row 25 before the resize must now go to row 24.
  const std::string status = "\x1bY8 ";
  r.feed(reinterpret_cast<const uint8_t*>(status.data()), status.size(), out);
  EXPECT_EQ(out, "\x1b[24;1H");
}

// A resize, even to the same height, sends the region again and draws
// the 25th line as the program last left it.
TEST(Renderer, ResizeRestoresTheRegionAndRedrawsTheStatusLine) {
  // Switches the 25th line on, saves the cursor, writes at column 1, erases the rest of the line
  // and puts the cursor back.
  const std::string message = E + "x1" + E + "j" + E + "Y8 Receiving A" + E + "K" + E + "k";
  // Starts at column 49 ('P' is 80 - 31). "Term" in reverse fills 49 to 52, then a space and x
  // follow; two steps back put F on the space at 53, and the erase removes the x. What remains is
  // Term in reverse and a plain F.
  const std::string field =
      E + "x1" + E + "j" + E + "Y8P" + E + "pTerm" + E + "q x" + E + "D" + E + "DF" + E + "K" + E + "k";
  // The redraw saves the cursor and resets attributes and character set before it erases, so the
  // program's current colours do not fill the line.
  const std::string draw_start = E + "7" + E + "[25;1H" + E + "[0m" + E + "(B" + E + "[2K";
  struct {
    const char* what;
    std::string in;
    // "Receiving A" is 11 characters and the field begins at column 49, so 48 - 11 = 37 spaces lie
    // between them. Blanks at the end of the line are not drawn. A carriage return goes back to
    // column 1, where X replaces the a of abc.
    std::string line;  // drawn between draw_start and the cursor restore; "-" none
  } cases[] = {
      {"message and field", message + field, "Receiving A" + std::string(48 - 11, ' ') + E + "[7mTerm" + E + "[27mF"},
      {"field erased to its end", message + field + E + "x1" + E + "j" + E + "Y8P" + E + "K" + E + "k", "Receiving A"},
      {"25th line switched off", message + E + "y1", "-"},
      {"carriage return on the 25th line", E + "x1" + E + "Y8 abc\rX", "Xbc"},
  };
  for (auto& c : cases) {
    console::Renderer r;
    r.reset(25);
    std::string out;
    r.feed(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out);
    std::string again;
    // The height is unchanged, yet the region and the line must be sent again.
    r.resize(25, again);
    EXPECT_NE(again.find(E + "[1;24r"), std::string::npos) << c.what;
    size_t at = again.find(draw_start);
    if (std::string(c.line) == "-") {
      EXPECT_EQ(at, std::string::npos) << c.what;
      continue;
    }
    // Stops here if the line was not drawn, since the position is used in substr next.
    ASSERT_NE(at, std::string::npos) << c.what;
    // The two extra characters are ESC 8: the cursor restore must follow the text directly, which
    // rules out stray blanks or attributes after it.
    EXPECT_EQ(again.substr(at + draw_start.size(), c.line.size() + 2), c.line + E + "8") << c.what;
  }
}

TEST(Renderer, ArbitraryBytesNeverBreakIt) {
  std::mt19937 rng(7);
  std::string in(1 << 18, '\0');
  // Mostly sequence introducers and their arguments.
  const char alphabet[] = "\x1b\x1b\x1b[]YxymEjk;0123456789 8\x18\x07\nAz";
  for (char& c : in) c = (rng() % 4) ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
  console::Renderer r;
  r.reset(25);
  std::string out;
  // Pieces of 1000 bytes cut sequences at arbitrary places; the last piece is the remaining 144 of
  // 262144.
  for (size_t i = 0; i < in.size(); i += 1000)
    r.feed(reinterpret_cast<const uint8_t*>(in.data() + i), std::min<size_t>(1000, in.size() - i), out);
  // Bounds how far short input can grow into longer ANSI sequences.
  EXPECT_LT(out.size(), in.size() * 16);
  // A sequence that never ends must not make the buffer grow with the input.
  EXPECT_LE(r.seq.size(), 256u);
  // It is back in step: plain text after a reset shows as it is.
  std::string tail =
      "\x18\x1b"
      "Gok";
  // Emptied so that the last two characters can only come from the tail.
  out.clear();
  r.feed(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), out);
  EXPECT_EQ(out.substr(out.size() - 2), "ok");
}

}  // namespace
