// The replot viewer: pages through the capture ring with one-key commands.
#include "kiv/terminal/replot.h"

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/terminal.h"
#include "platform/dos.h"

namespace {

// A page has 23 line ends; h and v step back only 22, so neighbouring pages share a line.
constexpr int PAGE_LINES = 23;
constexpr int SEARCH_MAX = 79;

// SHOW_PAGE clears the screen and restarts at page_pos; SHOW_MORE goes on from the cursor with the
// lines_left that the command set.
enum Next { SHOW_PAGE, SHOW_MORE, LEAVE };

struct ReplotState {
  uint8_t* cursor;
  uint8_t* search_start;
  int have_search;  // a text was entered with o in this run
  int lines_left;
  // Lines taken off the next page only; after a space this is 2, so that page has 21.
  int reduction;
  int leave;
};

ReplotState rs;

// Back k lines (LF or ESC) from pos; stops at the oldest byte.
uint8_t* back_lines(uint8_t* pos, int k) {
  // The result points at the LF or ESC itself, so a page begun there shows that line end first and
  // counts it.
  uint8_t* c = pos;
  int count = 0;
  while (count < k) {
    uint8_t* prev;
    if (c == capture.buf_start) {
      if (!capture.wrapped) break;
      prev = capture.buf_end - 1;
    } else {
      prev = c - 1;
    }
    // In a wrapped ring the slot at write_pos is not text; the oldest byte is the one after it.
    if (prev == capture.write_pos) break;
    c = prev;
    uint8_t b = *c & 0x7F;
    if (b == LF || b == ESC) count++;
  }
  return c;
}

// The literals are split because an E directly after \x1b would be read as one more hex digit.
void clear_page() {
  con_puts(
      "\x1b"
      "E"
      "\x1b"
      "y1"
      "\x1b"
      "w");
}

void from_oldest() {
  capture.page_pos = oldest_byte();
  rs.search_start = capture.page_pos;
}

// Drops the high bit before folding case: 0xC1 becomes 0x41 and then 0x61.
int lower7(uint8_t b) {
  int c = b & 0x7F;
  return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
}

// Ring distance from a forward to b.
long ring_distance(const uint8_t* a, const uint8_t* b) {
  // With a ring of 31747 bytes, from offset 31740 to offset 5 is -31735 + 31747 = 12.
  long size = capture.buf_end - capture.buf_start;
  long d = b - a;
  return d < 0 ? d + size : d;
}

// A position in (cursor, old write_pos] is discarded: it goes back to cursor.
void pull_back(uint8_t*& pos, uint8_t* old_write) {
  long d = ring_distance(rs.cursor, pos);
  if (d > 0 && d <= ring_distance(rs.cursor, old_write)) pos = rs.cursor;
}

// Searches for the text in transfer_buffer; shows the match's line or,
// failing, rings the bell and goes back to the oldest byte.
Next search() {
  const uint8_t* text = transfer_buffer;
  uint8_t* limit = capture.buf_end;
  if (!capture.wrapped && rs.search_start <= capture.write_pos) limit = capture.write_pos;
  // transfer_buffer is shared, so its text counts as a search only after o has filled it in this
  // run.
  if (rs.have_search && text[0]) {
    for (uint8_t* p = rs.search_start; p < limit && *p; p++) {
      int i = 0;
      while (text[i] && p + i < limit && lower7(p[i]) == text[i]) i++;
      if (text[i] == 0) {
        rs.cursor = p;
        // Starting one byte past the match lets the next n find a later one.
        rs.search_start = p + 1;
        capture.page_pos = back_lines(p, 1);
        return SHOW_PAGE;
      }
    }
  }
  con_out(BEL);
  // A failed search starts over, so the next n looks again from the oldest byte.
  from_oldest();
  return SHOW_PAGE;
}

Next read_search() {
  show_status_field("%s", "");
  con_out('/');
  // The search begins behind the text already shown, not at the top of the page.
  rs.search_start = rs.cursor;
  char* text = reinterpret_cast<char*>(transfer_buffer);
  int n = dos_read_line(text, SEARCH_MAX);
  if (n < 0) {
    text[0] = 0;
    return LEAVE;
  }
  // The text is folded once here, since search() folds only the ring's side of the comparison.
  for (int i = 0; text[i]; i++) text[i] = static_cast<char>(lower7(static_cast<uint8_t>(text[i])));
  rs.have_search = 1;
  return search();
}

Next command(int key) {
  // Folds capitals and control keys onto small letters: B (0x42) gives b, backspace (0x08) gives
  // h, and line feed (0x0A) gives j.
  int k = (key | 0x60) & 0x7F;
  switch (k) {
    case 0x60:  // space
      capture.page_pos = rs.cursor;
      rs.reduction = 2;
      return SHOW_PAGE;
    case 'b':
      from_oldest();
      return SHOW_PAGE;
    case 'h':
    case 'v':
      capture.page_pos = back_lines(capture.page_pos, 22);
      return SHOW_PAGE;
    case 'j':
      rs.lines_left = 1;
      return SHOW_MORE;
    case 'k':
      // The cursor is not reset along with the ring, so the viewer has to be left at once.
      reset_capture();
      con_puts(
          "\x1b"
          "E");
      return LEAVE;
    case 'n':
      return search();
    case 'o':
      return read_search();
    case 'p':
      capture.page_pos = back_lines(capture.page_pos, 1);
      return SHOW_PAGE;
    case 'x':
      // With leave set, show_lines ignores the line limit and replot ends when the text does,
      // unless a key comes first.
      rs.leave = 1;
      capture.page_pos = back_lines(capture.write_pos, 96);
      return SHOW_PAGE;
    case 'z': {
      // Text from the cursor on is dropped by making the cursor the new write_pos. Positions
      // inside the dropped part are moved first, since they would otherwise point past the end of
      // the text.
      uint8_t* old_write = capture.write_pos;
      pull_back(capture.disk_pos, old_write);
      pull_back(capture.print_pos, old_write);
      pull_back(capture.page_pos, old_write);
      if (term.mark) {
        uint8_t* mark = term.mark;
        pull_back(mark, old_write);
        // A mark inside the dropped text has lost its place, so it is cleared instead of moved.
        if (mark != term.mark) term.mark = nullptr;
      }
      capture.write_pos = rs.cursor;
      capture.display_pos = rs.cursor;
      return LEAVE;
    }
    default:
      return LEAVE;
  }
}

// Shows from the cursor until the page is full or the text ends; returns
// a key typed meanwhile, or 0.
int show_lines() {
  while (rs.cursor != capture.write_pos) {
    uint8_t b = *rs.cursor & 0x7F;
    // An ESC is tested before it is shown and stays for the next page, while an LF is shown first
    // and then counted.
    if (b == ESC && --rs.lines_left < 0 && !rs.leave) return 0;
    rs.cursor = ring_next(rs.cursor);
    int key = put_console_polled(b);
    if (key) return key;
    if (b == LF && --rs.lines_left <= 0 && !rs.leave) return 0;
  }
  return 0;
}

}  // namespace

int replot(int lines) {
  if (!capture.buf_start) return 2;
  rs = ReplotState{};
  clear_page();
  from_oldest();
  // When 22 or more lines have come since the last ordinary key, the view opens 3 lines before
  // that key's mark; otherwise it opens the given number of lines from the end.
  if (term.mark && term.lines_since_key >= 22)
    capture.page_pos = back_lines(term.mark, 3);
  else if (lines > 0)
    capture.page_pos = back_lines(capture.write_pos, lines);
  rs.cursor = capture.page_pos;
  Next next = SHOW_PAGE;
  for (;;) {
    if (next == SHOW_PAGE) {
      rs.cursor = capture.page_pos;
      clear_page();
      rs.lines_left = PAGE_LINES - rs.reduction;
      rs.reduction = 0;
    }
    // A key typed while text is being shown is taken as the command, without the prompt.
    int key = show_lines();
    if (!key) {
      if (rs.leave) return 2;
      show_status_field("%s Replot cmd? %s", "\x1bp", "\x1bq");
      key = wait_key();
      show_status_field("%s", "");
    }
    next = command(key);
    if (next == LEAVE) return 2;
  }
}
