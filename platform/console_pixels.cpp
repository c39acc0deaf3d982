// The bit-mapped screen on a character terminal: the pixels a frame sets
// become DEC line-drawing characters in the cells they cross.
//
// A cell's character follows from where its line leaves the cell: a set
// pixel on the cell's edge with a set neighbour across it is an arm in
// that direction. Two arms give a line or a corner, three a tee, four a
// cross.
#include <cstdio>

#include "platform/console.h"

namespace console {

namespace {

constexpr int CELL_WIDTH = 8;
constexpr int CELL_HEIGHT = 9;
constexpr int CELL_ROWS = 25;
constexpr int CELL_COLUMNS = 80;

enum Arm { LEFT = 1, RIGHT = 2, UP = 4, DOWN = 8 };

// DEC special graphics for each set of arms.
char line_char(int arms) {
  switch (arms) {
    case LEFT:
    case RIGHT:
    case LEFT | RIGHT:
      return 'q';
    case UP:
    case DOWN:
    case UP | DOWN:
      return 'x';
    case RIGHT | DOWN:
      return 'l';
    case LEFT | DOWN:
      return 'k';
    case RIGHT | UP:
      return 'm';
    case LEFT | UP:
      return 'j';
    case LEFT | RIGHT | DOWN:
      return 'w';
    case LEFT | RIGHT | UP:
      return 'v';
    case UP | DOWN | RIGHT:
      return 't';
    case UP | DOWN | LEFT:
      return 'u';
    default:
      return 'n';
  }
}

void put_num(std::string& out, int n) {
  char buf[12];
  int len = snprintf(buf, sizeof buf, "%d", n);
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

bool Renderer::pixel(int x, int y) const {
  if (x < 0 || x >= PIXEL_COLUMNS || y < 0 || y >= PIXEL_ROWS) return false;
  return pixels[y][x / 8] & (0x80 >> (x % 8));
}

void Renderer::plot(int x, int y, bool on) {
  if (x < 0 || x >= PIXEL_COLUMNS || y < 0 || y >= PIXEL_ROWS) return;
  uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
  uint8_t& byte = pixels[y][x / 8];
  if (static_cast<bool>(byte & bit) == on) return;
  byte = on ? byte | bit : byte & ~bit;
  // A pixel on a cell's edge changes the arms of the cell beside it too.
  int column = x / CELL_WIDTH, row = y / CELL_HEIGHT;
  for (int r = row - 1; r <= row + 1; r++)
    for (int c = column - 1; c <= column + 1; c++)
      if (r >= 0 && r < CELL_ROWS && c >= 0 && c < CELL_COLUMNS) dirty[r][c] = true;
  pixels_pending = true;
}

char Renderer::cell_char(int column, int row) const {
  int x0 = column * CELL_WIDTH, y0 = row * CELL_HEIGHT;
  int x1 = x0 + CELL_WIDTH - 1, y1 = y0 + CELL_HEIGHT - 1;
  int arms = 0;
  bool any = false, across = false, along = false;
  // A neighbour across the edge, straight or diagonal (an outline's last
  // corner is left out, so its two lines meet only at a diagonal).
  auto across_x = [&](int x, int y, int dx) {
    return pixel(x, y) && (pixel(x + dx, y) || (y > y0 && pixel(x + dx, y - 1)) || (y < y1 && pixel(x + dx, y + 1)));
  };
  auto across_y = [&](int x, int y, int dy) {
    return pixel(x, y) && (pixel(x, y + dy) || (x > x0 && pixel(x - 1, y + dy)) || (x < x1 && pixel(x + 1, y + dy)));
  };
  for (int y = y0; y <= y1; y++) {
    if (across_x(x0, y, -1)) arms |= LEFT;
    if (across_x(x1, y, 1)) arms |= RIGHT;
  }
  for (int x = x0; x <= x1; x++) {
    if (across_y(x, y0, -1)) arms |= UP;
    if (across_y(x, y1, 1)) arms |= DOWN;
  }
  if (arms) return line_char(arms);
  // A short line inside the cell.
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) {
      if (!pixel(x, y)) continue;
      any = true;
      if (x < x1 && pixel(x + 1, y)) across = true;
      if (y < y1 && pixel(x, y + 1)) along = true;
    }
  if (across) return 'q';
  if (along) return 'x';
  return any ? '~' : 0;
}

void Renderer::clear_pixels() {
  for (auto& line : pixels)
    for (auto& byte : line) byte = 0;
  for (int r = 0; r < CELL_ROWS; r++)
    for (int c = 0; c < CELL_COLUMNS; c++) {
      drawn[r][c] = 0;
      dirty[r][c] = false;
    }
  pixels_pending = false;
}

void Renderer::draw_pixels(std::string& out) {
  if (!pixels_pending) return;
  pixels_pending = false;
  bool started = false;
  int next_row = -1, next_column = -1;  // where the terminal's cursor is
  for (int r = 0; r < CELL_ROWS; r++) {
    // Rows the terminal has no room for are not drawn.
    int terminal_row = r < 24 ? r + 1 : status_row();
    bool shown = r < 24 ? terminal_row <= main_rows() : true;
    for (int c = 0; c < CELL_COLUMNS; c++) {
      if (!dirty[r][c]) continue;
      dirty[r][c] = false;
      char ch = cell_char(c, r);
      if (ch == drawn[r][c] || !shown) {
        drawn[r][c] = ch;
        continue;
      }
      // A cell whose pixels are gone is blanked.
      char shown_ch = ch ? ch : ' ';
      drawn[r][c] = ch;
      if (!started) {
        started = true;
        // Frames are drawn in the colours of the moment, never reversed.
        out +=
            "\x1b"
            "7";
        sgr(out, false);
        out += "\x1b(0";
        if (insert) out += "\x1b[4l";
      }
      if (r != next_row || c != next_column) {
        out += "\x1b[";
        put_num(out, terminal_row);
        out += ';';
        put_num(out, c + 1);
        out += 'H';
      }
      out += shown_ch;
      next_row = r;
      next_column = c + 1;
    }
  }
  if (!started) return;
  // The saved cursor brings back the attributes and character set.
  out +=
      "\x1b"
      "8";
  if (insert) out += "\x1b[4h";
}

}  // namespace console
