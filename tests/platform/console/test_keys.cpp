// The key mapper: host key sequences to Z-100 key codes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/console.h"

namespace {

// Plays terminal input to console::KeyMapper as byte strings and compares the queue of key codes
// it fills with the expected keys. A mapper is reset with the prefix byte, then fed; expire then
// delivers what a timed wait has held, or finish what is left at the end of input. Time is a plain
// number handed to these calls, so no test sleeps. The table tests use a fresh mapper for each
// row, while the random test keeps one mapper through all its rounds to see that no state piles
// up.
const std::string E = "\x1b";
// Spelled as readable text, so that a failed comparison shows where the marker stood. An expected
// string needs it exactly where the queue has it.
const std::string AP = "<apart>";  // KEY_APART in the queue

// The two members with defaults come last, so a plain row gives only name, reads and keys. A row
// with another prefix has to spell out waits as well.
struct Case {
  const char* name;
  // Each string is one feed call. {"\x1b[1", "5~"} tests that the mapper joins a sequence cut
  // between two reads.
  std::vector<std::string> reads;  // what each read of the terminal returns
  std::string keys;                // the Z-100 keys, after any wait
  // When true, the keys delivered before the wait must differ from the full result, so a mapper
  // that lets a lone ESC go too early fails.
  bool waits = false;              // some keys come only after the wait
  // -1 turns the prefix off: 0x1D then goes through as an ordinary byte.
  int prefix = 0x1D;
};

// Empties the queue as it reads it, so a second call shows only the keys added since. A queue of
// 0x1B, KEY_APART, 'x' gives "\x1b<apart>x".
std::string drain(std::deque<int>& q) {
  std::string s;
  // The marker is compared as an int, before the cast to char; byte codes such as 0xFF come back
  // as the same byte.
  for (int k : q) s += k == console::KEY_APART ? AP : std::string(1, static_cast<char>(k));
  q.clear();
  return s;
}

// A known sequence becomes a Z-100 code with no marker: ESC [15~ gives ESC W. An unknown one comes
// out as typed, with the marker behind its ESC, so that Alt-M (ESC, marker, M) stays distinct from
// the DELLINE code ESC M. Some literals are cut after \x1d because a hex escape takes in every hex
// digit that follows: "\x1d1" would be one number, not two characters.
const Case CASES[] = {
    // xterm
    {"xterm cursor keys", {E + "[A" + E + "[B" + E + "[C" + E + "[D"}, E + "A" + E + "B" + E + "C" + E + "D"},
    {"application cursor keys", {E + "OA" + E + "OD"}, E + "A" + E + "D"},
    {"xterm F1..F4", {E + "OP" + E + "OQ" + E + "OR" + E + "OS"}, E + "S" + E + "T" + E + "U" + E + "V"},
    {"xterm F5..F8", {E + "[15~" + E + "[17~" + E + "[18~" + E + "[19~"}, E + "W" + E + "P" + E + "Q" + E + "R"},
    {"xterm F9..F12", {E + "[20~" + E + "[21~" + E + "[23~" + E + "[24~"}, E + "X" + E + "Y" + E + "Z" + E + "I"},
    {"xterm home and end", {E + "[H" + E + "OH" + E + "[F" + E + "OF"}, E + "H" + E + "H" + E + "J" + E + "J"},
    {"editing keys", {E + "[2~" + E + "[3~" + E + "[5~" + E + "[6~"}, E + "@" + E + "N" + E + "L" + E + "~"},
    {"shift F1, F4, F5, F6, F7",
     {E + "[1;2P" + E + "[1;2S" + E + "[15;2~" + E + "[17;2~" + E + "[18;2~"},
     E + "1A" + E + "1D" + E + "1E" + E + "1F" + E + "1G"},
    {"old xterm shift F1", {E + "O2P"}, E + "1A"},
    {"shift F12", {E + "[24;2~"}, E + "1L"},
    {"ctrl F6 is F6", {E + "[17;5~"}, E + "P"},
    {"modified cursor keys", {E + "[1;5A" + E + "[1;2B" + E + "[1;3C"}, E + "A" + E + "B" + E + "C"},
    {"shift and ctrl delete are DELLINE", {E + "[3;2~" + E + "[3;5~"}, E + "M" + E + "M"},
    {"shift and ctrl insert are INSLINE", {E + "[2;2~" + E + "[2;5~"}, E + "L" + E + "L"},
    {"shift end, ctrl end", {E + "[1;2F" + E + "[1;5F"}, E + "1@" + E + "|"},
    // Linux console
    {"linux F1..F5",
     {E + "[[A" + E + "[[B" + E + "[[C" + E + "[[D" + E + "[[E"},
     E + "S" + E + "T" + E + "U" + E + "V" + E + "W"},
    // tmux, screen, rxvt
    {"rxvt home end F1", {E + "[7~" + E + "[8~" + E + "[11~"}, E + "H" + E + "J" + E + "S"},
    {"rxvt shift insert, ctrl delete", {E + "[2$" + E + "[3^"}, E + "L" + E + "M"},
    {"keypad", {E + "Op" + E + "Oy" + E + "OM" + E + "Ok"}, "09\r+"},
    // Bytes that are not keys we know
    {"plain 8-bit bytes", {"ab\x01\x80\xff"}, "ab\x01\x80\xff"},
    {"unknown CSI as typed", {E + "[200~" + E + "[Z"}, E + AP + "[200~" + E + AP + "[Z"},
    {"unknown SS3 as typed, not I CHR", {E + "Oa"}, E + AP + "Oa"},
    {"alt letter as typed", {E + "x"}, E + AP + "x"},
    // Alt with a letter of a Z-100 code never becomes that key.
    {"alt capitals are not function keys",
     {E + "M", E + "S", E + "L", E + "J"},
     E + AP + "M" + E + AP + "S" + E + AP + "L" + E + AP + "J"},
    {"alt digits and symbols",
     {E + "1", E + "0", E + "~", E + "|", E + "@"},
     E + AP + "1" + E + AP + "0" + E + AP + "~" + E + AP + "|" + E + AP + "@"},
    {"ESC then a key sequence", {E + E + "[A"}, E + AP + E + "A"},
    {"control inside a sequence", {E + "[1\x01"}, E + AP + "[1\x01"},
    {"control after ESC O", {E + "O\r"}, E + AP + "O\r"},
    {"overlong sequence as typed", {E + "[" + std::string(40, '1') + "~"}, E + AP + "[" + std::string(40, '1') + "~"},
    // Sequences split across reads
    {"split CSI", {E + "[1", "5~"}, E + "W"},
    {"split after ESC", {E, "OP"}, E + "S"},
    {"split linux F key", {E + "[", "[", "B"}, E + "T"},
    // Lone ESC and ESC O
    {"lone ESC after the wait", {E}, E, true},
    {"ESC O alone (Alt-O) is not I CHR", {E + "O"}, E + AP + "O", true},
    {"alt [ after the wait", {E + "["}, E + AP + "[", true},
    {"unfinished CSI after the wait", {E + "[1"}, E + AP + "[1", true},
    {"ESC and a key typed in one read", {"a" + E}, "a" + E, true},
    // The prefix key
    {"prefix digits",
     {"\x1d"
      "0\x1d"
      "1\x1d"
      "8\x1d"
      "9"},
     E + "J" + E + "S" + E + "R" + E + "X"},
    {"prefix x y z", {"\x1dx\x1dY\x1dz"}, E + "Y" + E + "Z" + E + "I"},
    {"prefix letters",
     {"\x1dh\x1d?\x1d"
      "c\x1dl\x1dq\x1di\x1d"
      "d\x1d"
      "b"},
     E + "~" + E + "~" + E + "H" + E + "L" + E + "M" + E + "@" + E + "N" + E + "|"},
    {"prefix capitals", {"\x1dH\x1dL"}, E + "~" + E + "L"},
    {"prefix arrows", {"\x1d^\x1dv\x1d>\x1d<"}, E + "A" + E + "B" + E + "C" + E + "D"},
    {"prefix shift", {"\x1ds4\x1dS6\x1ds7\x1dsz"}, E + "1D" + E + "1F" + E + "1G" + E + "1L"},
    {"prefix o: ESC 0 and the next key", {"\x1doL\x1dO", "\x1d"}, E + "0L" + E + "0\x1d"},
    {"prefix twice sends it", {"\x1d\x1d"}, "\x1d"},
    {"prefix and an unmapped key", {"\x1dw"}, "\x1dw"},
    {"prefix s and an unmapped key", {"\x1dsw"}, "\x1dsw"},
    {"prefix then a host key", {"\x1d" + E + "[A"}, "\x1d" + E + "A"},
    {"prefix split across reads", {"\x1d", "1"}, E + "S"},
    {"other prefix",
     {"\x01"
      "1\x1d"},
     E + "S\x1d",
     false,
     0x01},
    {"no prefix",
     {"\x1d"
      "1"},
     "\x1d"
     "1",
     false,
     -1},
    {"ESC is never the prefix", {E + "[A" + E + "1"}, E + "A" + E + AP + "1", false, 0x1B},
};

// What the Linux console sends with its default keymap, key by key. Shift
// and Ctrl leave its editing keys alone and its Shift-F1, Shift-F2 are F11,
// F12: a key whose bytes another key shares never becomes a hang-up, a
// download, a transfer or a way out that the user did not press.
TEST(KeyMapper, LinuxConsoleKeys) {
  // One row for each byte sequence, not for each key, since several keys can share one. ESC [4~ is
  // expected as typed, with the marker, although ESC [1~ becomes HOME.
  struct LinuxKey {
    const char* keys;  // the keys that send these bytes
    std::string bytes;
    std::string code;
  } table[] = {
      {"F1", E + "[[A", E + "S"},
      {"F2", E + "[[B", E + "T"},
      {"F3", E + "[[C", E + "U"},
      {"F4", E + "[[D", E + "V"},
      {"F5", E + "[[E", E + "W"},
      {"F6", E + "[17~", E + "P"},
      {"F7", E + "[18~", E + "Q"},
      {"F8", E + "[19~", E + "R"},
      {"F9", E + "[20~", E + "X"},
      {"F10", E + "[21~", E + "Y"},
      {"F11, Shift-F1", E + "[23~", E + "Z"},
      {"F12, Shift-F2", E + "[24~", E + "I"},
      {"Shift-F3 (F13)", E + "[25~", E + "1C"},
      {"Shift-F4 (F14)", E + "[26~", E + "1D"},
      {"Shift-F5 (F15)", E + "[28~", E + "1E"},
      {"Shift-F6 (F16)", E + "[29~", E + "1F"},
      {"Shift-F7 (F17)", E + "[31~", E + "1G"},
      {"Shift-F8 (F18)", E + "[32~", E + "1H"},
      {"Shift-F9 (F19)", E + "[33~", E + "1I"},
      {"Shift-F10 (F20)", E + "[34~", E + "1J"},
      {"Home, Shift-Home, Ctrl-Home", E + "[1~", E + "H"},
      {"Insert, Shift-Insert, Ctrl-Insert", E + "[2~", E + "@"},
      {"Delete, Shift-Delete, Ctrl-Delete", E + "[3~", E + "N"},
      {"End, Shift-End, Ctrl-End", E + "[4~", E + AP + "[4~"},
      {"Page Up, Ctrl-Page Up", E + "[5~", E + "L"},
      {"Page Down, Ctrl-Page Down", E + "[6~", E + "~"},
      {"cursor keys", E + "[A" + E + "[B" + E + "[C" + E + "[D", E + "A" + E + "B" + E + "C" + E + "D"},
      {"Ctrl-]: the prefix, then q", "\x1dq", E + "M"},
  };
  // A new mapper for each row keeps a held byte or prefix from reaching the next one.
  for (const LinuxKey& k : table) {
    console::KeyMapper m;
    m.reset(0x1D);
    std::deque<int> keys;
    // No expire follows, so the whole code has to come out of this one call, without a wait.
    m.feed(reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size(), 1000, keys);
    EXPECT_EQ(drain(keys), k.code) << k.keys;
  }
}

// Checks each row twice: what is there right after the reads, and the total once the wait is over.
TEST(KeyMapper, HostKeysBecomeZ100Keys) {
  for (const Case& c : CASES) {
    console::KeyMapper m;
    m.reset(c.prefix);
    std::deque<int> keys;
    long long t = 1000;
    // The clock moves by one for each read, so the parts of a split sequence arrive well inside
    // the wait.
    for (const std::string& r : c.reads) m.feed(reinterpret_cast<const uint8_t*>(r.data()), r.size(), t++, keys);
    // Kept, because drain empties the queue and the final check needs both halves joined.
    std::string before = drain(keys);
    if (c.waits)
      EXPECT_NE(before, c.keys) << c.name << ": delivered before the wait";
    else
      EXPECT_EQ(before, c.keys) << c.name;
    // t is already one past the last read (two reads at 1000 and 1001 leave 1002), so this time
    // lies beyond the deadline. For a row that does not wait, expire must add nothing.
    m.expire(t + console::KEY_WAIT_MS, keys);
    EXPECT_EQ(before + drain(keys), c.keys) << c.name;
    // -1 means that nothing is held and no timeout is needed.
    EXPECT_EQ(m.pending_ms(t + console::KEY_WAIT_MS), -1) << c.name;
  }
}

// Follows a single ESC through its wait, with the clock set by hand.
TEST(KeyMapper, PendingSequenceWaitsOnlyItsTime) {
  console::KeyMapper m;
  m.reset(0x1D);
  std::deque<int> keys;
  EXPECT_EQ(m.pending_ms(0), -1);
  const uint8_t esc = 0x1B;
  m.feed(&esc, 1, 100, keys);
  EXPECT_TRUE(keys.empty());
  // The wait counts from the time given to feed, here 100, so the deadline is 100 + KEY_WAIT_MS
  // and four units later four less remain.
  EXPECT_EQ(m.pending_ms(100), console::KEY_WAIT_MS);
  EXPECT_EQ(m.pending_ms(104), console::KEY_WAIT_MS - 4);
  m.expire(104, keys);  // too early: nothing yet
  EXPECT_TRUE(keys.empty());
  // Five past the deadline gives 0, not -5: a negative number means nothing pending, and poll
  // would take it as a wait without end. Asking for the time does not deliver the key; only the
  // expire below does.
  EXPECT_EQ(m.pending_ms(100 + console::KEY_WAIT_MS + 5), 0);
  // The deadline itself counts as expired. The ESC comes out without a marker, as no byte follows
  // it.
  m.expire(100 + console::KEY_WAIT_MS, keys);
  EXPECT_EQ(drain(keys), "\x1b");
  // What follows later is typed text, not part of a sequence.
  const std::string rest = "[A";
  m.feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), 200, keys);
  EXPECT_EQ(drain(keys), "[A");
}

// finish delivers held bytes at once, whatever time is left. A prefix with no key behind it, also
// after s or o, comes out as typed.
TEST(KeyMapper, EndOfInputDeliversWhatIsHeld) {
  // The marker appears only where something follows the ESC: ESC [ gets one, ESC alone does not.
  struct {
    std::string in;
    std::string keys;
  } cases[] = {{"\x1b[", "\x1b" + AP + "["}, {"\x1b", "\x1b"},   {"\x1d", "\x1d"},
               {"\x1ds", "\x1ds"},           {"\x1do", "\x1do"}, {"x", "x"}};
  for (auto& c : cases) {
    console::KeyMapper m;
    m.reset(0x1D);
    std::deque<int> keys;
    m.feed(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), 0, keys);
    m.finish(keys);
    EXPECT_EQ(drain(keys), c.keys);
    EXPECT_EQ(m.pending_ms(0), -1);
  }
}

// Looks for each name anywhere in the help text, so the layout may change freely but a key must
// not drop out.
TEST(KeyMapper, HelpNamesEveryZ100Key) {
  std::string help = console::key_map_help();
  for (const char* key : {"F0", "F12", "HOME", "HELP", "INSLINE", "DELLINE", "I CHR", "D CHR", "BREAK", "Shift F0",
                          "cursor keys", "--keyprefix"})
    EXPECT_NE(help.find(key), std::string::npos) << key;
}

}  // namespace

namespace {

// The seed is fixed and mt19937 gives the same numbers everywhere, so a failure can be repeated.
TEST(KeyMapper, ArbitraryBytesNeverBreakIt) {
  std::mt19937 rng(11);
  // ESC and [ stand twice to be drawn more often, which makes many sequences begin and break off.
  const char alphabet[] =
      "\x1b\x1b[[O;~0123456789ABPZ$^\x1d"
      "s1hq";
  console::KeyMapper m;
  m.reset(0x1D);
  // Not drained between rounds, so its size can be held against the bytes fed.
  std::deque<int> keys;
  // Counts input for the limit at the end. ESC x is two bytes and gives three codes with its
  // marker, within 2 * 2.
  size_t fed = 0;
  for (int round = 0; round < 2000; round++) {
    // Between 0 and 15 bytes, so empty reads occur too.
    std::string chunk(rng() % 16, '\0');
    // Three bytes in four come from the alphabet, the rest are arbitrary. The - 1 leaves out the
    // literal's closing NUL.
    for (char& c : chunk) c = (rng() % 4) ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
    m.feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), round * 20, keys);
    fed += chunk.size();
    // Bytes held for an unfinished sequence must stay bounded, however long the input runs on
    // without a final byte.
    ASSERT_LE(m.partial.size(), 32u);
    // Only about one round in three lets the wait run out, so in the others a begun sequence can
    // meet the next chunk.
    if (rng() % 3 == 0) m.expire(round * 20 + console::KEY_WAIT_MS, keys);
  }
  // Clears both a held sequence and a held prefix; the checks below look at each, and the plain
  // text at the end depends on it.
  m.finish(keys);
  EXPECT_EQ(m.pending_ms(0), -1);
  EXPECT_EQ(m.prefix_state, 0);
  // Mapped codes are at most three bytes for a sequence of at least two.
  EXPECT_LE(keys.size(), fed * 2);
  // Afterwards plain text goes through untouched.
  keys.clear();
  // 1 << 20 is later than the last round's 1999 * 20 = 39980, so the clock never runs backwards.
  m.feed(reinterpret_cast<const uint8_t*>("ok"), 2, 1 << 20, keys);
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
