// Heath-mode console output rendered as ANSI/xterm sequences.
//
// The 24-line screen is the terminal's rows 1..24 (1..rows-1 on a smaller
// terminal) and is the scrolling region; the 25th line is the row below it
// (the last row on a smaller terminal), outside the region.
//
// Colours of ESC m: each digit is blue + 2*red + 4*green (0 black, 1 blue,
// 2 red, 3 magenta, 4 green, 5 cyan, 6 yellow, 7 white); "70" (white on
// black) is the terminal's default colours. Unconfirmed mapping.
#include <cstdio>

#include "platform/console.h"

namespace console {

namespace {

enum State : int { GROUND, ESC, POS_ROW, POS_COL, MODE, COLOUR_FG, COLOUR_BG, CSI, OSC, OSC_ESC, SKIP_ONE };

constexpr size_t MAX_SEQ = 64;   // longest CSI passed through
constexpr size_t MAX_OSC = 256;  // longest OSC passed through
constexpr int COLUMNS = 80;

// Graphics characters 5Eh..7Eh as DEC special graphics bytes; '~' (a
// centred dot) stands for the ones without a close match.
const char GRAPHICS[33] = {
    '`',  // 5E ^  symbol
    '~',  // 5F _
    'x',  // 60 `  vertical line
    'q',  // 61 a  horizontal line
    'n',  // 62 b  cross
    'k',  // 63 c  upper right corner
    'j',  // 64 d  lower right corner
    'm',  // 65 e  lower left corner
    'l',  // 66 f  upper left corner
    '~', '~',
    'a',  // 69 i  symbol
    '~', '~', '~', '~', '~', '~', '~', '~', '~',
    'w',  // 73 s  top tee
    'u',  // 74 t  right tee
    'v',  // 75 u  bottom tee
    't',  // 76 v  left tee
    '~', '~', '~', '~', '~', '~', '~', '~',
};

// Z-100 colour number (blue 1, red 2, green 4) to ANSI (red 1, green 2, blue 4).
int ansi_colour(int z) { return ((z & 1) ? 4 : 0) | ((z & 2) ? 1 : 0) | ((z & 4) ? 2 : 0); }

// Only window titles (OSC 0, 1, 2) pass: other OSCs would change the
// terminal's colours or clipboard beyond the session, or ask it questions.
bool title_osc(const std::string& seq) { return seq.size() >= 4 && seq[2] >= '0' && seq[2] <= '2' && seq[3] == ';'; }

void put_num(std::string& out, int n) {
  char buf[12];
  int len = snprintf(buf, sizeof buf, "%d", n);
  out.append(buf, static_cast<size_t>(len));
}

void csi(std::string& out, const char* tail) {
  out += "\x1b[";
  out += tail;
}

}  // namespace

int Renderer::main_rows() const { return rows >= 25 ? 24 : rows - 1; }
int Renderer::status_row() const { return rows >= 25 ? 25 : rows; }

void Renderer::reset(int terminal_rows) {
  *this = Renderer();
  rows = terminal_rows < 2 ? 25 : terminal_rows;
}

void Renderer::resize(int terminal_rows, std::string& out) {
  rows = terminal_rows < 2 ? 25 : terminal_rows;
  setup(out);
  if (status_enabled) draw_status(out);
}

void Renderer::status_erase(int from, int to) {
  for (int i = from < 0 ? 0 : from; i < to && i < COLUMNS; i++) status_cells[i] = StatusCell{};
}

void Renderer::draw_status(std::string& out) const {
  out +=
      "\x1b"
      "7\x1b[";
  put_num(out, status_row());
  out += ";1H\x1b[0m\x1b(B\x1b[2K";
  int last = COLUMNS;
  while (last > 0 && status_cells[last - 1].ch == 0) last--;
  bool rev = false, gfx = false;
  for (int i = 0; i < last; i++) {
    const StatusCell& cell = status_cells[i];
    bool want_rev = cell.ch && cell.reverse, want_gfx = cell.ch && cell.graphics;
    if (want_rev != rev) csi(out, want_rev ? "7m" : "27m");
    if (want_gfx != gfx) out += want_gfx ? "\x1b(0" : "\x1b(B";
    rev = want_rev;
    gfx = want_gfx;
    out += cell.ch ? cell.ch : ' ';
  }
  out +=
      "\x1b"
      "8";
  sgr(out);
  out += graphics ? "\x1b(0" : "\x1b(B";
}

void Renderer::sgr(std::string& out, bool with_reverse) const {
  out += "\x1b[0";
  if (reverse && with_reverse) out += ";7";
  if (!(fg == 7 && bg == 0)) {
    out += ";3";
    put_num(out, ansi_colour(fg));
    out += ";4";
    put_num(out, ansi_colour(bg));
  }
  out += 'm';
}

void Renderer::setup(std::string& out) const {
  // Setting the region homes the cursor: keep it where it was.
  out +=
      "\x1b"
      "7\x1b[1;";
  put_num(out, main_rows());
  out +=
      "r\x1b"
      "8";
  sgr(out);
  out += graphics ? "\x1b(0" : "\x1b(B";
  out += wrap ? "\x1b[?7h" : "\x1b[?7l";
  out += insert ? "\x1b[4h" : "\x1b[4l";
  out += cursor_off ? "\x1b[?25l" : "\x1b[?25h";
  out += "\x1b[";
  put_num(out, cursor_shape);
  out += " q";
}

void Renderer::take_back(std::string& out) const {
  out += "\x1b[r\x1b[";
  put_num(out, rows);
  out += ";1H";
  for (int r = main_rows(); r < rows; r++) out += '\n';
  setup(out);
  out += "\x1b[";
  put_num(out, main_rows());
  out += ";1H";
}

void Renderer::restore(std::string& out) const {
  // CAN ends any sequence the terminal is in the middle of. Then, besides
  // our own modes, what a remote's passed-through CSI may have set: the
  // alternate screen, cursor-key and keypad modes, reverse screen, mouse,
  // focus and paste reports, modified keys.
  out +=
      "\x18\x1b"
      "7\x1b[?1049l\x1b[r\x1b"
      "8";
  out += "\x1b[?1;5;1000;1002;1003;1004;1005;1006;1015;2004l\x1b>\x1b[>4m";
  out += "\x1b[0m\x1b(B\x1b[4l\x1b[?7h\x1b[?25h\x1b[0 q";
  // A status line still on the 25th line would stay below the shell.
  out +=
      "\x1b"
      "7\x1b[";
  put_num(out, status_row());
  out +=
      ";1H\x1b[2K\x1b"
      "8";
}

void Renderer::control(uint8_t c, std::string& out) {
  if (on_status) {
    if (c == '\r') status_col = 0;
    if (c == 0x08 && status_col > 0) status_col--;
  }
  switch (c) {
    case '\n':
      if (auto_cr) out += '\r';
      out += '\n';
      break;
    case '\r':
      out += '\r';
      if (auto_lf) out += '\n';
      break;
    case 0x07:
    case 0x08:
    case 0x09:
      out += static_cast<char>(c);
      break;
    default:
      break;  // the other control characters do nothing on this console
  }
}

void Renderer::escape(uint8_t c, std::string& out) {
  state = GROUND;
  switch (c) {
    case 'A':
      csi(out, "A");
      break;
    case 'B':
      csi(out, "B");
      break;
    case 'C':
      if (on_status && status_col < COLUMNS - 1) status_col++;
      csi(out, "C");
      break;
    case 'D':
      if (on_status && status_col > 0) status_col--;
      csi(out, "D");
      break;
    case 'H':
      csi(out, "H");
      on_status = false;
      break;
    case 'I':
      out += "\x1bM";
      break;
    case 'E':
      // Clear the 24-line screen only: deleting its lines leaves the 25th.
      csi(out, "H");
      csi(out, "");
      put_num(out, main_rows());
      out += 'M';
      on_status = false;
      clear_pixels();
      break;
    case 'J':
    case 'K':
      if (on_status) status_erase(status_col, COLUMNS);
      csi(out, c == 'K' || on_status ? "K" : "J");
      break;
    case 'b':
    case 'o':
      if (on_status) status_erase(0, status_col + 1);
      csi(out, c == 'o' || on_status ? "1K" : "1J");
      break;
    case 'l':
      if (on_status) status_erase(0, COLUMNS);
      csi(out, "2K");
      break;
    case 'L':
      csi(out, "L");
      break;
    case 'M':
      csi(out, "M");
      break;
    case 'N':
      csi(out, "P");
      break;
    case '@':
      insert = true;
      csi(out, "4h");
      break;
    case 'O':
      insert = false;
      csi(out, "4l");
      break;
    case 'j':
      out +=
          "\x1b"
          "7";
      saved_on_status = on_status;
      saved_status_col = status_col;
      break;
    case 'k':
      // The terminal's restore also brings back the saved attributes and
      // character set; this console restores only the position.
      out +=
          "\x1b"
          "8";
      sgr(out);
      out += graphics ? "\x1b(0" : "\x1b(B";
      on_status = saved_on_status;
      status_col = saved_status_col;
      break;
    case 'p':
      reverse = true;
      csi(out, "7m");
      break;
    case 'q':
      reverse = false;
      csi(out, "27m");
      break;
    case 'F':
      graphics = true;
      out += "\x1b(0";
      break;
    case 'G':
      graphics = false;
      out += "\x1b(B";
      break;
    case 'v':
      wrap = true;
      csi(out, "?7h");
      break;
    case 'w':
      wrap = false;
      csi(out, "?7l");
      break;
    case 'z': {
      int r = rows;
      std::string reply = answer;
      reset(r);
      answer = reply;
      csi(out, "0m\x1b(B\x1b[4l\x1b[?7h\x1b[?25h\x1b[0 q\x1b[1;");
      put_num(out, main_rows());
      out += "r\x1b[H\x1b[2J";
      break;
    }
    case 'Z':
      answer += "\x1b/K";
      break;
    case 'Y':
      state = POS_ROW;
      break;
    case 'x':
    case 'y':
      arg = c;
      state = MODE;
      break;
    case 'm':
      state = COLOUR_FG;
      break;
    case '[':
      seq.assign("\x1b[");
      state = CSI;
      break;
    case ']':
      seq.assign("\x1b]");
      state = OSC;
      break;
    case '(':
    case ')':
    case '#':
      state = SKIP_ONE;
      break;
    case 0x1B:
      state = ESC;
      break;
    case 0x18:
    case 0x1A:
      break;
    default:
      // ESC n (no cursor report), keypad, hold-screen and keyboard modes,
      // and unknown sequences: nothing to show.
      break;
  }
}

void Renderer::feed(const uint8_t* bytes, size_t count, std::string& out) {
  for (size_t i = 0; i < count; i++) {
    uint8_t c = bytes[i] & 0x7F;  // a 7-bit terminal
    switch (state) {
      case GROUND:
        if (c >= 0x20 && c < 0x7F) {
          char shown = graphics && c >= 0x5E ? GRAPHICS[c - 0x5E] : static_cast<char>(c);
          out += shown;
          if (on_status) {
            status_cells[status_col] = StatusCell{shown, reverse, graphics && c >= 0x5E};
            if (status_col < COLUMNS - 1) status_col++;
          }
        } else if (c == 0x1B) {
          state = ESC;
        } else {
          control(c, out);
        }
        break;
      case ESC:
        escape(c, out);
        break;
      case POS_ROW:
        arg = c;
        state = POS_COL;
        break;
      case POS_COL: {
        state = GROUND;
        int row = arg - 0x20;
        int col = c - 0x20;
        if (col < 0 || col >= COLUMNS) col = COLUMNS - 1;
        if (row >= 0 && row < 24) {
          int r = row + 1;
          if (r > main_rows()) r = main_rows();
          csi(out, "");
          put_num(out, r);
          out += ';';
          put_num(out, col + 1);
          out += 'H';
          on_status = false;
        } else if (row == 24) {
          status_col = col;
          csi(out, "");
          put_num(out, status_row());
          out += ';';
          put_num(out, col + 1);
          out += 'H';
          on_status = true;
        } else {
          if (on_status) status_col = col;
          csi(out, "");
          put_num(out, col + 1);
          out += 'G';
        }
        break;
      }
      case MODE: {
        state = GROUND;
        bool set = arg == 'x';
        switch (c) {
          case '1':
            if (!set && status_enabled) {
              out +=
                  "\x1b"
                  "7\x1b[";
              put_num(out, status_row());
              out +=
                  ";1H\x1b[0m\x1b[2K\x1b"
                  "8";
              status_erase(0, COLUMNS);
            }
            status_enabled = set;
            break;
          case '4':
            cursor_shape = set ? 2 : 4;
            csi(out, set ? "2 q" : "4 q");
            break;
          case '5':
            cursor_off = set;
            csi(out, set ? "?25l" : "?25h");
            break;
          case '8':
            auto_lf = set;
            break;
          case '9':
            auto_cr = set;
            break;
          default:
            break;  // key click, hold screen, keypad modes
        }
        break;
      }
      case COLOUR_FG:
        if (c >= '0' && c <= '7') fg = c - '0';
        state = COLOUR_BG;
        break;
      case COLOUR_BG:
        if (c >= '0' && c <= '7') bg = c - '0';
        state = GROUND;
        if (fg == 7 && bg == 0) {
          csi(out, "39;49m");
        } else {
          csi(out, "3");
          put_num(out, ansi_colour(fg));
          out += ";4";
          put_num(out, ansi_colour(bg));
          out += 'm';
        }
        break;
      case CSI:
        if (c >= 0x40 && c < 0x7F) {
          state = GROUND;
          if (seq.size() < MAX_SEQ) {
            seq += static_cast<char>(c);
            out += seq;
          }
        } else if (c >= 0x20 && c < 0x40) {
          if (seq.size() < MAX_SEQ)
            seq += static_cast<char>(c);
          else
            seq.resize(MAX_SEQ);  // too long: dropped at its end
        } else if (c == 0x1B) {
          state = ESC;
        } else if (c == 0x18 || c == 0x1A) {
          state = GROUND;
        } else if (c != 0x7F) {
          control(c, out);
        }
        break;
      case OSC:
        if (c == 0x07) {
          state = GROUND;
          if (seq.size() < MAX_OSC && title_osc(seq)) out += seq + '\a';
        } else if (c == 0x1B) {
          state = OSC_ESC;
        } else if (c == 0x18 || c == 0x1A) {
          state = GROUND;
        } else if (seq.size() < MAX_OSC) {
          seq += static_cast<char>(c);
        }
        break;
      case OSC_ESC:
        if (c == '\\') {
          state = GROUND;
          if (seq.size() < MAX_OSC && title_osc(seq)) out += seq + "\x1b\\";
        } else {
          escape(c, out);
        }
        break;
      case SKIP_ONE:
        state = GROUND;
        break;
      default:
        state = GROUND;
        break;
    }
  }
}

}  // namespace console
