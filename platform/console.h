// The user's terminal as an H-19 compatible console (platform internal).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace console {

enum class Mode { Ansi, H19 };

struct Settings {
  Mode mode;
  int prefix_key;  // key that introduces a two-key Z-100 key; -1 = none
};

// Default mode: Ansi when standard output is a terminal, else H19.
Mode default_mode();

// Puts the terminal in raw mode (when standard input is a terminal) and
// arranges its restoration on every exit. Returns 0 or -1 (the terminal
// settings cannot be read or set; nothing is changed then).
int open(const Settings& settings);
// Restores the terminal (cooked mode, scrolling region, attributes);
// idempotent. restore_now is async-signal-safe, for fatal signals.
void close();
void restore_now();
// Around a child program: hand the terminal back, then take it again.
void suspend();
void resume();

// Output: buffered; in Ansi mode Heath sequences are rendered as ANSI.
void write(const uint8_t* bytes, size_t count);
// Writes out what is buffered (retrying after EINTR and short writes);
// on a write error the buffered bytes are dropped.
void flush();
bool has_output();  // something buffered waits to be written

// Input: the fd to poll (-1 once standard input has reached its end, or
// while many keys wait unread).
int input_fd();
// Reads what is readable and turns host key sequences into Z-100 keys.
void on_readable();
bool key_waiting();
int next_key();  // -1 when none waits
bool at_end();   // standard input is at its end and no key waits
// Milliseconds until a partial key sequence must be delivered as typed,
// or -1 when none is pending; on_timeout delivers it.
int pending_timeout_ms();
void on_timeout();

// Help text of the key map, for --help and the README.
const char* key_map_help();

// A pixel of the bit-mapped screen changed (plot_pixel): in Ansi mode the
// cells it crosses are redrawn as line-drawing characters with the next
// output.
void plot(int x, int y, bool on);

// ---- The two halves of the console, usable on their own (tests, bench) ----

// Wait for the rest of a host key sequence, in milliseconds of real time.
constexpr int KEY_WAIT_MS = 10;

// In the key queue after an Escape that came with other bytes but is no
// Z-100 key (Alt-x, an unknown sequence): the Escape is seen alone, and on
// a terminal the keys behind it wait KEY_WAIT_MS, so that no program takes
// Escape and the next key for a function key.
constexpr int KEY_APART = -2;

// Renders Heath-mode console output as ANSI/xterm sequences. Never fails:
// unknown sequences are dropped, every argument is clamped.
struct Renderer {
  int rows = 25;  // rows of the host terminal
  // Screen modes.
  bool status_enabled = false;  // ESC x 1
  bool auto_lf = false;         // ESC x 8: LF added after CR
  bool auto_cr = true;          // ESC x 9: CR added before LF
  bool wrap = true;             // ESC v / ESC w
  bool cursor_off = false;      // ESC x 5
  int cursor_shape = 0;         // 0 terminal default, 2 block, 4 underline
  bool insert = false;          // ESC @ / ESC O
  bool graphics = false;        // ESC F / ESC G
  bool reverse = false;         // ESC p / ESC q
  int fg = 7, bg = 0;           // ESC m digits (Z-100 colour numbers)
  bool on_status = false, saved_on_status = false;
  // What the 25th line holds, so that a resize can draw it again.
  struct StatusCell {
    char ch;  // as sent to the terminal; 0 blank
    bool reverse;
    bool graphics;
  };
  StatusCell status_cells[80] = {};
  int status_col = 0, saved_status_col = 0;
  // Parser.
  int state = 0;
  uint8_t arg = 0;
  std::string seq;  // CSI / OSC being passed through
  // Replies the terminal would type (ESC Z), taken by the console as keys.
  std::string answer;
  // The bit-mapped screen as far as plot() set it: 640 x 225 pixels, 8 x 9
  // a text cell, 25 rows of 80 cells. Cells whose pixels changed are
  // redrawn by draw_pixels; clearing the screen clears the pixels too.
  static constexpr int PIXEL_COLUMNS = 640, PIXEL_ROWS = 225;
  uint8_t pixels[PIXEL_ROWS][PIXEL_COLUMNS / 8] = {};
  char drawn[25][80] = {};  // the character drawn for a cell, 0 none
  bool dirty[25][80] = {};
  bool pixels_pending = false;

  // Starts afresh for a terminal of the given height (< 2: unknown, 25).
  void reset(int terminal_rows);
  // The terminal changed size (a terminal may reset its scrolling region
  // then, even at the same height): returns the bytes that re-establish
  // the layout and draw the 25th line again.
  void resize(int terminal_rows, std::string& out);
  void feed(const uint8_t* bytes, size_t count, std::string& out);
  // Bytes that set up the layout (scrolling region) and current modes.
  void setup(std::string& out) const;
  // setup after a child program, whose cursor may be on any row: the
  // rows below the 24-line screen are scrolled clear and the cursor goes
  // to the start of its last row.
  void take_back(std::string& out) const;
  // Bytes that undo everything the renderer may have changed.
  void restore(std::string& out) const;
  // Sets or clears one pixel; out of range does nothing.
  void plot(int x, int y, bool on);
  // Writes the changed cells at their places, the cursor kept where it is.
  void draw_pixels(std::string& out);

  int main_rows() const;   // rows of the 24-line screen on this terminal
  int status_row() const;  // 1-based terminal row of the 25th line

 private:
  void control(uint8_t c, std::string& out);
  void escape(uint8_t c, std::string& out);
  void sgr(std::string& out, bool with_reverse = true) const;
  bool pixel(int x, int y) const;
  char cell_char(int column, int row) const;
  void clear_pixels();
  void status_erase(int from, int to);  // cells from..to-1 blank
  void draw_status(std::string& out) const;
};

// Turns host key sequences into Z-100 key codes. Times are milliseconds
// of any monotonic clock.
struct KeyMapper {
  int prefix = 0x1D;    // -1: no prefix key
  std::string partial;  // an unfinished host sequence
  long long deadline = 0;
  int prefix_state = 0;  // 0 none, 1 after the prefix, 2 after prefix s,
                         // 3 after prefix o

  void reset(int prefix_key);
  void feed(const uint8_t* bytes, size_t count, long long now, std::deque<int>& keys);
  int pending_ms(long long now) const;  // -1 when nothing is pending
  void expire(long long now, std::deque<int>& keys);
  void finish(std::deque<int>& keys);  // input ended: deliver the rest

 private:
  void ground(uint8_t b, long long now, std::deque<int>& keys);
  void step_partial(long long now, std::deque<int>& keys);
};

}  // namespace console
