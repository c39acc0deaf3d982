// Pixels of the bit-mapped screen as line-drawing characters in the text
// cells they cross.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/console.h"

namespace {

using Cells = std::map<std::pair<int, int>, char>;  // (row, column), 1-based

// The cells a draw_pixels output writes, by cursor moves and characters.
Cells cells_of(const std::string& out) {
  Cells cells;
  int row = 0, column = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\x1b') {
      if (out[i + 1] == '[') {
        size_t end = out.find_first_of("HmlhJK", i + 2);
        if (out[end] == 'H') sscanf(out.c_str() + i + 2, "%d;%d", &row, &column);
        i = end;
      } else {
        i += out[i + 1] == '(' ? 2 : 1;
      }
      continue;
    }
    cells[{row, column}] = out[i];
    column++;
  }
  return cells;
}

// Outline as the program draws it: the corner (x1, y1) is left out.
void frame(console::Renderer& r, int x0, int y0, int x1, int y1) {
  for (int x = x0; x < x1; x++) {
    r.plot(x, y0, true);
    r.plot(x, y1, true);
  }
  for (int y = y0; y < y1; y++) {
    r.plot(x0, y, true);
    r.plot(x1, y, true);
  }
}

void feed(console::Renderer& r, const std::string& text, std::string& out) {
  r.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
}

TEST(Pixels, HelpFrameBecomesABoxOfLineCharacters) {
  console::Renderer r;
  r.reset(25);
  frame(r, 1, 9, 638, 73);
  std::string out;
  r.draw_pixels(out);
  Cells cells = cells_of(out);
  // Rows 2 .. 9 of the terminal, columns 1 .. 80.
  EXPECT_EQ(cells[std::make_pair(2, 1)], 'l');
  EXPECT_EQ(cells[std::make_pair(2, 80)], 'k');
  EXPECT_EQ(cells[std::make_pair(9, 1)], 'm');
  EXPECT_EQ(cells[std::make_pair(9, 80)], 'j');
  for (int c = 2; c < 80; c++) {
    EXPECT_EQ(cells[std::make_pair(2, c)], 'q') << c;
    EXPECT_EQ(cells[std::make_pair(9, c)], 'q') << c;
  }
  for (int row = 3; row < 9; row++) {
    EXPECT_EQ(cells[std::make_pair(row, 1)], 'x') << row;
    EXPECT_EQ(cells[std::make_pair(row, 80)], 'x') << row;
  }
  EXPECT_EQ(cells.size(), 2u * 80 + 2u * 6);
  // Drawn in the line set, the cursor and its attributes kept.
  EXPECT_EQ(out.substr(0, 2),
            "\x1b"
            "7");
  EXPECT_NE(out.find("\x1b(0"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2),
            "\x1b"
            "8");
  // Nothing changed: nothing more to draw.
  std::string again;
  r.draw_pixels(again);
  EXPECT_EQ(again, "");
}

TEST(Pixels, TwoFramesSharingALineMeetInTees) {
  console::Renderer r;
  r.reset(25);
  frame(r, 1, 9, 638, 85);
  frame(r, 1, 85, 638, 138);
  std::string out;
  r.draw_pixels(out);
  Cells cells = cells_of(out);
  int shared = 85 / 9 + 1;  // terminal row of y = 85
  EXPECT_EQ(cells[std::make_pair(shared, 1)], 't');
  EXPECT_EQ(cells[std::make_pair(shared, 80)], 'u');
  EXPECT_EQ(cells[std::make_pair(shared, 40)], 'q');
}

// The corner left out of an outline falls on a cell's edge when x1 starts
// a cell or y1 starts a row: the lines meeting across it still close the box.
TEST(Pixels, OutlineClosesWhereItsLastCornerFallsOnACellEdge) {
  struct Case {
    int x1, y1;       // far corner of a frame from (0, 10)
    int row, column;  // terminal cell of the closing corner
  };
  const Case cases[] = {
      {525, 90, 11, 66},  // the file manager's frame: y1 on a row's top line
      {528, 80, 9, 67},   // x1 on a cell's left column
  };
  for (const Case& k : cases) {
    console::Renderer r;
    r.reset(25);
    frame(r, 0, 10, k.x1, k.y1);
    std::string out;
    r.draw_pixels(out);
    Cells cells = cells_of(out);
    EXPECT_EQ(cells[std::make_pair(k.row, k.column)], 'j') << k.x1 << "," << k.y1;
    EXPECT_EQ(cells[std::make_pair(k.row - 1, k.column)], 'x') << k.x1 << "," << k.y1;
    EXPECT_EQ(cells[std::make_pair(k.row, k.column - 1)], 'q') << k.x1 << "," << k.y1;
    EXPECT_EQ(cells[std::make_pair(k.row, 1)], 'm') << k.x1 << "," << k.y1;
  }
}

TEST(Pixels, ClearingTheScreenTakesThePixelsAlong) {
  console::Renderer r;
  r.reset(25);
  frame(r, 1, 9, 638, 73);
  std::string out;
  r.draw_pixels(out);
  out.clear();
  feed(r,
       "\x1b"
       "E",
       out);
  EXPECT_FALSE(r.pixels_pending);
  // The same frame again is drawn again in full.
  frame(r, 1, 9, 638, 73);
  std::string redraw;
  r.draw_pixels(redraw);
  EXPECT_EQ(cells_of(redraw).size(), 2u * 80 + 2u * 6);
}

TEST(Pixels, ClearedPixelsBlankTheirCell) {
  console::Renderer r;
  r.reset(25);
  for (int x = 0; x < 16; x++) r.plot(x, 4, true);
  std::string out;
  r.draw_pixels(out);
  EXPECT_EQ(cells_of(out)[std::make_pair(1, 1)], 'q');
  for (int x = 0; x < 16; x++) r.plot(x, 4, false);
  out.clear();
  r.draw_pixels(out);
  Cells cells = cells_of(out);
  EXPECT_EQ(cells[std::make_pair(1, 1)], ' ');
  EXPECT_EQ(cells[std::make_pair(1, 2)], ' ');
}

TEST(Pixels, PixelsOffTheScreenAreIgnored) {
  console::Renderer r;
  r.reset(25);
  r.plot(-1, 0, true);
  r.plot(640, 0, true);
  r.plot(0, 225, true);
  EXPECT_FALSE(r.pixels_pending);
}

TEST(Pixels, RowsBeyondASmallTerminalAreNotDrawn) {
  console::Renderer r;
  r.reset(10);  // 9 rows of screen and the 25th line
  frame(r, 1, 9, 638, 200);
  std::string out;
  r.draw_pixels(out);
  for (auto& [cell, ch] : cells_of(out)) EXPECT_LE(cell.first, 9) << ch;
}

}  // namespace
