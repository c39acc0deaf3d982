// Host terminal keys to Z-100 key codes, for both programs, from one table.
#include <cstring>

#include "platform/console.h"

namespace console {

namespace {

// Turns the bytes a host terminal sends into Z-100 key codes, appended to a queue of ints. Each
// byte enters through feed, which hands it to ground when no escape sequence is open and to
// step_partial when one is. A finished sequence is looked up by sequence_code, and keys typed
// after the prefix key by prefix_code and shifted_prefix_code; what matches nothing goes on as
// typed. The state kept between calls is the open sequence in partial, its deadline, and
// prefix_state. The caller asks pending_ms how long to wait, calls expire when that time is up,
// and finish at the end of input.
constexpr size_t MAX_PARTIAL = 32;

// Z-100 function key codes F0..F12 (F9..F12 are our choice) and their
// shifted forms, ESC 1 followed by '@' + n.
const char* const FKEY[13] = {"\x1bJ", "\x1bS", "\x1bT", "\x1bU", "\x1bV", "\x1bW", "\x1bP",
                              "\x1bQ", "\x1bR", "\x1bX", "\x1bY", "\x1bZ", "\x1bI"};
// The Escape stands in a literal of its own because a hex escape takes in every hex digit after
// it: written together, \x1b and 1 would be read as one number. The index is n, so entry 4 is ESC
// 1 D.
const char* const SHIFT_FKEY[13] = {
    "\x1b"
    "1@",
    "\x1b"
    "1A",
    "\x1b"
    "1B",
    "\x1b"
    "1C",
    "\x1b"
    "1D",
    "\x1b"
    "1E",
    "\x1b"
    "1F",
    "\x1b"
    "1G",
    "\x1b"
    "1H",
    "\x1b"
    "1I",
    "\x1b"
    "1J",
    "\x1b"
    "1K",
    "\x1b"
    "1L"};
const char* const UP =
    "\x1b"
    "A";
const char* const DOWN =
    "\x1b"
    "B";
const char* const RIGHT =
    "\x1b"
    "C";
const char* const LEFT =
    "\x1b"
    "D";
const char* const HOME =
    "\x1b"
    "H";
const char* const HELP = "\x1b~";
const char* const INSLINE =
    "\x1b"
    "L";
const char* const DELLINE =
    "\x1b"
    "M";
const char* const ICHR = "\x1b@";
const char* const DCHR =
    "\x1b"
    "N";
const char* const BREAK = "\x1b|";

// K_FN means nothing without the function key number, which the lookups hand back separately in
// fn.
enum HostKey { K_NONE, K_UP, K_DOWN, K_RIGHT, K_LEFT, K_HOME, K_END, K_INS, K_DEL, K_PGUP, K_PGDN, K_FN };

// The parameter is 1 plus the bits, so 5 means Ctrl (4) and 6 means Ctrl with Shift (5). The Alt
// bit, 2, is not looked at.
constexpr int SHIFT = 1, CTRL = 4;  // xterm modifier parameter minus one

// Returns a constant string, or null when there is no code. The cursor keys, Home and the Page
// keys give the same code whatever mods holds.
const char* z100_code(HostKey key, int fn, int mods) {
  bool shift = mods & SHIFT, ctrl = mods & CTRL;
  switch (key) {
    case K_UP:
      return UP;
    case K_DOWN:
      return DOWN;
    case K_RIGHT:
      return RIGHT;
    case K_LEFT:
      return LEFT;
    case K_HOME:
      return HOME;
    case K_END:
      // Ctrl is tested first, so Ctrl-Shift-End is BREAK and not Shift F0.
      return ctrl ? BREAK : shift ? SHIFT_FKEY[0] : FKEY[0];
    case K_INS:
      return (shift || ctrl) ? INSLINE : ICHR;
    case K_DEL:
      return (shift || ctrl) ? DELLINE : DCHR;
    case K_PGUP:
      return INSLINE;
    case K_PGDN:
      return HELP;
    case K_FN:
      // Keeps fn inside both 13-entry tables. Entry 0 is reached through End instead.
      if (fn < 1 || fn > 12) return nullptr;
      return shift ? SHIFT_FKEY[fn] : FKEY[fn];
    default:
      return nullptr;
  }
}

// CSI n ~ : the key of n. F13..F20 (25~ .. 34~) are Shift-F3..F10, as the
// Linux console's default keymap and rxvt send them; their Shift-F1 and
// Shift-F2 are F11 and F12 (23~, 24~), which cannot be told apart.
HostKey tilde_key(int n, int& fn, int& mods) {
  switch (n) {
    case 1:
    case 7:
      return K_HOME;
    case 2:
      return K_INS;
    case 3:
      return K_DEL;
    case 4:
    case 8:
      return K_END;
    case 5:
      return K_PGUP;
    case 6:
      return K_PGDN;
    default:
      break;
  }
  // Indexed by n: 0 marks a number with no function key, a negative entry a shifted one. For 26
  // the entry is -4, so fn becomes 4 with SHIFT set and the code is ESC 1 D.
  static const int FN_OF[35] = {0, 0, 0, 0,  0, 0,  0,  0,  0,  0, 0,  1,  2, 3,  4,  5,  0,  6,
                                7, 8, 9, 10, 0, 11, 12, -3, -4, 0, -5, -6, 0, -7, -8, -9, -10};
  // The range test must come before the lookup: n is -1 when the sequence had no number and can be
  // as large as 9999.
  if (n < 0 || n > 34 || FN_OF[n] == 0) return K_NONE;
  fn = FN_OF[n];
  if (fn < 0) {
    fn = -fn;
    // Added to mods, not assigned, so a Ctrl taken from the sequence stays.
    mods |= SHIFT;
  }
  return K_FN;
}

// Sets fn only for P to S, which are F1 to F4; for other letters the caller's value is left alone.
HostKey letter_key(uint8_t final, int& fn) {
  switch (final) {
    case 'A':
      return K_UP;
    case 'B':
      return K_DOWN;
    case 'C':
      return K_RIGHT;
    case 'D':
      return K_LEFT;
    case 'H':
      return K_HOME;
    case 'F':
      return K_END;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      fn = final - 'P' + 1;
      return K_FN;
    default:
      return K_NONE;
  }
}

// Up to three numeric parameters of a finished sequence (clamped).
int parse_params(const std::string& s, size_t from, size_t to, int* p, bool& other) {
  // -1 stands for a parameter left empty, so it can be told from a typed 0. "1;5" gives 1, 5 and a
  // count of 2; an empty range gives -1 and a count of 1.
  int count = 0, value = -1;
  other = false;
  for (size_t i = from; i < to; i++) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // Clamped at each digit, so a long run of digits cannot overflow the int.
      if (value > 9999) value = 9999;
    } else if (c == ';') {
      // Parameters after the third are counted but not stored, as p has room for three.
      if (count < 3) p[count] = value;
      count++;
      value = -1;
    } else {
      other = true;  // private markers, intermediates
    }
  }
  if (count < 3) p[count] = value;
  return count + 1;
}

// The Z-100 code of a finished CSI or SS3 sequence, or null.
const char* sequence_code(const std::string& s) {
  // step_partial passes at least three bytes, so s[1] and s[2] exist.
  uint8_t final = static_cast<uint8_t>(s.back());
  bool ss3 = s[1] == 'O';
  // These have a second '[' where parameters would be, so they are handled before parsing: ESC [ [
  // A is F1, ESC [ [ E is F5.
  if (!ss3 && s.size() == 4 && s[2] == '[') {  // Linux console F1..F5
    if (final >= 'A' && final <= 'E') return FKEY[final - 'A' + 1];
    return nullptr;
  }
  int p[3] = {-1, -1, -1};
  bool other = false;
  int count = parse_params(s, 2, s.size() - 1, p, other);
  if (other) return nullptr;
  int fn = 0, mods = 0;
  // The modifier is normally the second parameter, as in ESC [ 1 ; 5 F, where 5 gives Ctrl and the
  // key is BREAK. An SS3 sequence may carry it alone, as in ESC O 5 P; a lone CSI parameter is not
  // a modifier.
  int modifier = count >= 2 ? p[1] : (ss3 ? p[0] : -1);
  if (modifier > 1) mods = modifier - 1;
  if (ss3) {
    // Sixteen characters for the sixteen finals j to y: 'p' is 6 places after 'j' and gives '0'.
    static const char KEYPAD[] = "*+,-./0123456789";
    if (final >= 'j' && final <= 'y') {
      // Static, so the pointer outlives the call, but the next keypad key overwrites it: the
      // caller must copy the character out at once. The second byte stays zero and ends the
      // string.
      static char one[2];
      one[0] = KEYPAD[final - 'j'];
      return one;
    }
    if (final == 'M') return "\r";
    if (final == 'X') return "=";
    HostKey key = letter_key(final, fn);
    return key == K_NONE ? nullptr : z100_code(key, fn, mods);
  }
  if (final == '~' || final == '$' || final == '^' || final == '@') {
    // End as the Linux console, screen and tmux send it: Shift and Ctrl
    // do not change it, so it cannot be F0 (the hang-up) or BREAK; the
    // program on the line gets it as typed.
    if (final == '~' && count == 1 && p[0] == 4) return nullptr;
    // rxvt puts the modifier in the final byte: ESC [ 3 ^ is Ctrl-Delete, which gives DELLINE.
    if (final == '$') mods |= SHIFT;
    if (final == '^') mods |= CTRL;
    if (final == '@') mods |= SHIFT | CTRL;
    HostKey key = tilde_key(p[0], fn, mods);
    return key == K_NONE ? nullptr : z100_code(key, fn, mods);
  }
  // With a modifier, a letter key has 1 or nothing as its first parameter. Without this test a
  // cursor report such as ESC [ 12 ; 40 R would be taken for a shifted F3.
  if (count >= 2 && p[0] != 1 && p[0] != -1) return nullptr;
  HostKey key = letter_key(final, fn);
  return key == K_NONE ? nullptr : z100_code(key, fn, mods);
}

// The key after the prefix: a Z-100 code, or null.
const char* prefix_code(uint8_t b) {
  // Folds capitals to small letters, so the second key works with Shift or Caps Lock too.
  if (b >= 'A' && b <= 'Z') b += 32;
  if (b >= '0' && b <= '9') return FKEY[b - '0'];
  switch (b) {
    case 'x':
      return FKEY[10];
    case 'y':
      return FKEY[11];
    case 'z':
      return FKEY[12];
    case 'h':
    case '?':
      return HELP;
    case 'c':
      return HOME;
    case 'i':
      return ICHR;
    case 'd':
      return DCHR;
    case 'l':
      return INSLINE;
    case 'q':
      return DELLINE;
    case 'b':
      return BREAK;
    case '^':
      return UP;
    case 'v':
      return DOWN;
    case '>':
      return RIGHT;
    case '<':
      return LEFT;
    default:
      return nullptr;
  }
}

// The key after prefix and s. On null, ground sends the prefix and 's' and then treats the key as
// an ordinary one.
const char* shifted_prefix_code(uint8_t b) {
  if (b >= 'A' && b <= 'Z') b += 32;
  if (b >= '0' && b <= '9') return SHIFT_FKEY[b - '0'];
  if (b == 'x') return SHIFT_FKEY[10];
  if (b == 'y') return SHIFT_FKEY[11];
  if (b == 'z') return SHIFT_FKEY[12];
  return nullptr;
}

// Stops at the zero byte, so it suits the code tables. The cast keeps bytes from 0x80 up from
// becoming negative ints where char is signed.
void push(std::deque<int>& keys, const char* code) {
  for (const char* p = code; *p; p++) keys.push_back(static_cast<uint8_t>(*p));
}

// Goes by length, so a zero byte among typed bytes is kept.
void push(std::deque<int>& keys, const std::string& bytes) {
  for (char c : bytes) keys.push_back(static_cast<uint8_t>(c));
}

// Bytes that are no key we know, as typed: a leading Escape is kept apart
// from what follows it.
void push_typed(std::deque<int>& keys, const std::string& bytes) {
  // A lone Escape takes the other branch and goes out without the mark; an empty string adds
  // nothing.
  if (bytes.size() >= 2 && bytes[0] == '\x1b') {
    keys.push_back(0x1B);
    keys.push_back(KEY_APART);
    push(keys, bytes.substr(1));
  } else {
    push(keys, bytes);
  }
}

}  // namespace

// Drops any open sequence and prefix state along with the old prefix. A prefix of -1 means there
// is none.
void KeyMapper::reset(int prefix_key) {
  *this = KeyMapper();
  // ESC starts the terminal's own key sequences: it cannot be the prefix.
  prefix = prefix_key == 0x1B ? -1 : prefix_key;
}

// Takes a byte that is outside any escape sequence. prefix_state is 0 normally, 1 after the
// prefix, 2 after prefix s and 3 after prefix o. Each branch clears it first, so one key settles
// it.
void KeyMapper::ground(uint8_t b, long long now, std::deque<int>& keys) {
  if (prefix_state == 1) {
    prefix_state = 0;
    // Tested before the key tables, so a prefix that is also a listed second key can still be
    // typed by doubling it.
    if (static_cast<int>(b) == prefix) {
      keys.push_back(b);
      return;
    }
    if (b == 's' || b == 'S') {
      prefix_state = 2;
      return;
    }
    if (b == 'o' || b == 'O') {
      prefix_state = 3;
      return;
    }
    if (const char* code = prefix_code(b)) {
      push(keys, code);
      return;
    }
    // No return here: b goes on to the tests below, so an Escape after the prefix can still open a
    // cursor key's sequence.
    keys.push_back(prefix);  // not a prefix key: both go on as typed
  } else if (prefix_state == 2) {
    prefix_state = 0;
    if (const char* code = shifted_prefix_code(b)) {
      push(keys, code);
      return;
    }
    keys.push_back(prefix);
    keys.push_back('s');
  } else if (prefix_state == 3) {
    // ESC 0 and any key: no host terminal sends these by itself.
    prefix_state = 0;
    keys.push_back(0x1B);
    keys.push_back('0');
    keys.push_back(b);
    return;
  }
  if (prefix >= 0 && static_cast<int>(b) == prefix) {
    prefix_state = 1;
  } else if (b == 0x1B) {
    // From here feed sends bytes to step_partial, so a partial that is not empty begins with
    // Escape.
    partial.assign(1, '\x1b');
  } else {
    keys.push_back(b);
  }
}

// Runs after feed has appended a byte, so partial holds at least two. It either returns to wait
// for more or empties partial and passes on what it held.
void KeyMapper::step_partial(long long now, std::deque<int>& keys) {
  const std::string& s = partial;
  size_t n = s.size();
  // Copied now because s refers to partial, which is emptied before last is used again.
  uint8_t last = static_cast<uint8_t>(s[n - 1]);
  if (n == 2) {
    if (last == '[' || last == 'O') return;
    partial.clear();  // ESC and a key (Alt-key, or typed quickly)
    keys.push_back(0x1B);
    keys.push_back(KEY_APART);
    ground(last, now, keys);
    return;
  }
  // '[' also lies in the range of final bytes, so this must return before that test or the
  // sequence would end one byte early.
  if (s[1] == '[' && n == 3 && last == '[') return;  // Linux console F1..F5
  bool linux_fn = s[1] == '[' && s[2] == '[';
  bool final = last >= 0x40 && last <= 0x7E;
  // '$' is normally an intermediate byte. It ends the sequence only when all between '[' and '$'
  // are digits, as in ESC [ 23 $.
  if (last == '$' && s[1] == '[' && n > 3) {  // rxvt's shifted keys: CSI n $
    final = true;
    for (size_t i = 2; i + 1 < n; i++)
      if (s[i] < '0' || s[i] > '9') final = false;
  }
  bool middle = last >= 0x20 && last <= 0x3F && !linux_fn;
  if (final) {
    std::string seq;
    // Empties partial and keeps its bytes for the lookup, so the next byte starts afresh in
    // ground.
    seq.swap(partial);
    if (const char* code = sequence_code(seq))
      push(keys, code);
    else
      push_typed(keys, seq);  // not a key we know: as typed
    return;
  }
  // Parameter and intermediate bytes keep the sequence open until it is MAX_PARTIAL bytes long;
  // then it is given up, so partial cannot grow without end.
  if (middle && n < MAX_PARTIAL) return;
  // Not a sequence after all: what came before goes on as typed.
  std::string before = partial.substr(0, n - 1);
  // Must come before ground, which may open a new sequence in partial: in ESC [ ESC [ A the first
  // two bytes go on as typed and the rest is still cursor up.
  partial.clear();
  push_typed(keys, before);
  if (middle)
    keys.push_back(last);
  else
    ground(last, now, keys);
}

// A sequence may be split between calls: ESC [ in one and A in the next still make one key.
void KeyMapper::feed(const uint8_t* bytes, size_t count, long long now, std::deque<int>& keys) {
  for (size_t i = 0; i < count; i++) {
    if (partial.empty()) {
      ground(bytes[i], now, keys);
    } else {
      partial += static_cast<char>(bytes[i]);
      step_partial(now, keys);
    }
  }
  // Each call that leaves a sequence open starts the wait again from its own now.
  if (!partial.empty()) deadline = now + KEY_WAIT_MS;
}

// -1 means nothing is waiting, 0 that expire is due. A prefix waiting for its second key has no
// time limit and is not counted.
int KeyMapper::pending_ms(long long now) const {
  if (partial.empty()) return -1;
  long long left = deadline - now;
  return left > 0 ? static_cast<int>(left) : 0;
}

// Gives up on an open sequence once now reaches the deadline. This is how a lone Escape gets
// through.
void KeyMapper::expire(long long now, std::deque<int>& keys) {
  if (partial.empty() || now < deadline) return;
  push_typed(keys, partial);
  partial.clear();
}

// Sends on whatever is held, without regard to the deadline. An open sequence and a pending prefix
// do not occur together, since ground clears prefix_state before it opens a sequence. After prefix
// s it sends the prefix and 's'.
void KeyMapper::finish(std::deque<int>& keys) {
  push_typed(keys, partial);
  partial.clear();
  if (prefix_state >= 1) keys.push_back(prefix);
  if (prefix_state == 2) keys.push_back('s');
  if (prefix_state == 3) keys.push_back('o');
  prefix_state = 0;
}

// Plain text that is not built from the tables above, so a change to a key mapping needs the same
// change here.
const char* key_map_help() {
  return "Keys (Z-100 key: host key, or the prefix key and a second key):\n"
         "  The prefix key is ^] unless --keyprefix changes it; typed twice it sends\n"
         "  itself; followed by any key not listed it sends itself and that key.\n"
         "  F1..F12           F1..F12                      prefix 1..9; x y z = F10..F12\n"
         "  F0                End (not ESC [ 4 ~, below)   prefix 0\n"
         "  Shift F0..F12     Shift-End, Shift-F1..F12     prefix s then 0..9, x y z\n"
         "  HOME              Home                         prefix c\n"
         "  HELP              Page Down                    prefix h or ?\n"
         "  INSLINE           Page Up, Shift/Ctrl-Insert   prefix l\n"
         "  DELLINE           Shift-Delete, Ctrl-Delete    prefix q\n"
         "  I CHR             Insert                       prefix i\n"
         "  D CHR             Delete                       prefix d\n"
         "  BREAK             Ctrl-End                     prefix b\n"
         "  cursor keys       cursor keys                  prefix ^ v < >\n"
         "  ESC 0 and a key   (none)                       prefix o then the key\n"
         "  Keypad keys in application mode send their characters. Modifiers on\n"
         "  the cursor keys, Home and the Page keys are ignored.\n"
         "  The Linux console (TERM=linux): Shift and Ctrl do not change its editing\n"
         "  keys, and Shift-F1, Shift-F2 send F11, F12. There End (ESC [ 4 ~, also\n"
         "  under screen and tmux) goes to the line as typed, so F0, Shift F0 and\n"
         "  BREAK need prefix 0, s 0, b; DELLINE needs prefix q; INSLINE Page Up or\n"
         "  prefix l; Shift F1, F2 prefix s 1, s 2. Its Shift-F3..F10 (F13..F20)\n"
         "  are Shift F3..F10 (Shift-F4 the block download, Shift-F6, F7 Kermit,\n"
         "  Shift-F8, F9 ZMODEM).\n"
         "  Codes the programs read: cursor ESC A..D, HOME ESC H, HELP ESC ~,\n"
         "  INSLINE ESC L, DELLINE ESC M, I CHR ESC @, D CHR ESC N, BREAK ESC |,\n"
         "  F0 ESC J, F1..F5 ESC S..W, F6..F8 ESC P Q R, F9..F12 ESC X Y Z I,\n"
         "  shifted Fn ESC 1 and '@'+n (Shift-F4 ESC 1 D, Shift-F6 ESC 1 F).\n"
         "  Escape alone reaches the program at once (after about 10 ms). Alt with\n"
         "  a key, and any key sequence not listed, reach it as Escape alone and\n"
         "  then the rest, never as a Z-100 key.\n";
}

}  // namespace console
