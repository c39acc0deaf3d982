// The engine as byte tables: frames written out literally, every byte
// value through the escaping, input split at every position, and whole
// sessions from scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "tests/support/scripted.h"
#include "zmodem/driver.h"
#include "zmodem/zmodem.h"

namespace {

// The array bound N counts the literal's closing zero, so N - 1 keeps the zero bytes inside a
// frame that a const char* constructor would stop at. Frames need this, since position bytes and
// the end of a file name are zeros.
template <size_t N>
std::string S(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Frames as the protocol writes them (CRCs worked out by hand).
const std::string ZRINIT_23 =
    S("**\x18"
      "B0100000023be50\x0d"
      "\x8a"
      "\x11"
      "");
const std::string ZRINIT_63 =
    S("**\x18"
      "B0100000063f694\x0d"
      "\x8a"
      "\x11"
      "");
// After the "B" a hex header holds two digits of type, eight of position and four of CRC-16. Here
// these are 09, 00000000 and a87c.
const std::string ZRPOS_0 =
    S("**\x18"
      "B0900000000a87c\x0d"
      "\x8a"
      "\x11"
      "");
// The position goes low byte first: 1024 is 400h, so its four bytes 00 04 00 00 are written
// "00040000" before the CRC 74bc.
const std::string ZRPOS_1024 =
    S("**\x18"
      "B090004000074bc\x0d"
      "\x8a"
      "\x11"
      "");
const std::string ZRPOS_5 =
    S("**\x18"
      "B09050000001439\x0d"
      "\x8a"
      "\x11"
      "");
// ZACK and ZFIN end after the line feed, while the other hex headers here add an XON (11h). An
// exact comparison would show an XON too many.
const std::string ZACK_2048 =
    S("**\x18"
      "B03000800004773\x0d"
      "\x8a"
      "");
const std::string ZFIN_HEX =
    S("**\x18"
      "B0800000000022d\x0d"
      "\x8a"
      "");
const std::string ZSKIP_HEX =
    S("**\x18"
      "B05000000002357\x0d"
      "\x8a"
      "\x11"
      "");
const std::string ZRQINIT_HEX =
    S("**\x18"
      "B00000000000000\x0d"
      "\x8a"
      "\x11"
      "");
// A "C" header carries a CRC-32, and the sub-packet behind it holds the name, a zero and the
// length in decimal. The literals are split because a hex escape swallows every hex digit after
// it: "\xa5" run together with "Dhello" would read the D as part of the byte.
const std::string ZFILE_HELLO =
    S("*\x18"
      "C\x04"
      "\x00"
      "\x00"
      "\x00"
      "\x01"
      "Ka\xa5"
      "Dhello.txt\x00"
      "11 0 0 0\x00"
      "\x18"
      "k\x96"
      "t|\x04"
      "");
// The header takes 12 bytes, so the data begins at index 12. The pair 18h 'h' closes the
// sub-packet (ZCRCE), and its CRC-32 follows low byte first.
const std::string ZDATA_HELLO =
    S("*\x18"
      "C\x0a"
      "\x00"
      "\x00"
      "\x00"
      "\x00"
      "\xbc"
      "\xef"
      "\x92"
      "\x8c"
      "hello world\x18"
      "hY;\xb4"
      "\x0c"
      "");
const std::string ZEOF_11 =
    S("*\x18"
      "C\x0b"
      "\x0b"
      "\x00"
      "\x00"
      "\x00"
      "\x0d"
      "A\xf3"
      "f");
// The same file offer with an "A" header: both the header and the sub-packet carry a CRC of two
// bytes in place of four.
const std::string ZFILE_HELLO16 =
    S("*\x18"
      "A\x04"
      "\x00"
      "\x00"
      "\x00"
      "\x01"
      "\x99"
      "'hello.txt\x00"
      "11 0 0 0\x00"
      "\x18"
      "k6|");
const std::string ZDATA_HELLO16 =
    S("*\x18"
      "A\x0a"
      "\x00"
      "\x00"
      "\x00"
      "\x00"
      "F\xae"
      "hello world\x18"
      "h\x8e"
      "\x96"
      "");
const std::string ZEOF_11_16 =
    S("*\x18"
      "A\x0b"
      "\x0b"
      "\x00"
      "\x00"
      "\x00"
      "\xf2"
      "\xe0"
      "");
// Differs from ZFILE_HELLO in the mode, which is the 0644 that MemoryFiles::next_file fills in,
// written in octal, and so in the CRC of the sub-packet.
const std::string SENT_ZFILE =
    S("*\x18"
      "C\x04"
      "\x00"
      "\x00"
      "\x00"
      "\x01"
      "Ka\xa5"
      "Dhello.txt\x00"
      "11 0 644 0\x00"
      "\x18"
      "k\xf2"
      "\x8b"
      "\x06"
      "%");
const std::string SENT_ZDATA_0 =
    S("*\x18"
      "C\x0a"
      "\x00"
      "\x00"
      "\x00"
      "\x00"
      "\xbc"
      "\xef"
      "\x92"
      "\x8c"
      "");
const std::string SENT_ZDATA_5 =
    S("*\x18"
      "C\x0a"
      "\x05"
      "\x00"
      "\x00"
      "\x00"
      "\x8e"
      "\x1f"
      "L\xbb"
      "");
const std::string SENT_HELLO =
    S("hello world\x18"
      "hY;\xb4"
      "\x0c"
      "");
// The six bytes from offset 5 of "hello world". A sub-packet's CRC covers its own data and end
// byte, so this one can't be cut out of SENT_HELLO.
const std::string SENT_WORLD =
    S(" world\x18"
      "h\x9d"
      "&\x97"
      "\x9d"
      "");
const std::string SENT_ZEOF =
    S("*\x18"
      "C\x0b"
      "\x0b"
      "\x00"
      "\x00"
      "\x00"
      "\x0d"
      "A\xf3"
      "f");
// The header alone, so that a test can put a sub-packet of its own behind it.
const std::string ZDATA_HDR_0 =
    S("*\x18"
      "C\x0a"
      "\x00"
      "\x00"
      "\x00"
      "\x00"
      "\xbc"
      "\xef"
      "\x92"
      "\x8c"
      "");
// The first two position bytes, 00 04, give a receive buffer of 1024 bytes, low byte first.
// ZRINIT_23 has zeros there, which sets no limit.
const std::string ZRINIT_BUF1024 =
    S("**\x18"
      "B010004002142d2\x0d"
      "\x8a"
      "\x11"
      "");
const std::string ZACK_1024 =
    S("**\x18"
      "B03000400003212\x0d"
      "\x8a"
      "");
const std::string SENT_ZDATA_1024 =
    S("*\x18"
      "C\x0a"
      "\x00"
      "\x04"
      "\x00"
      "\x00"
      "`G\x9b"
      "\x8b"
      "");
const std::string ZCRC_HEX_0 =
    S("**\x18"
      "B0d00000000217a\x0d"
      "\x8a"
      "\x11"
      "");

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Files in memory, and what the engine asked of them.
struct MemoryFiles {
  // Contents by name. A receive writes here, and a send reads here, so a test fills it before
  // start_send().
  std::map<std::string, std::string> disk;
  std::vector<std::string> to_send;
  size_t next = 0;
  // Set by offer() and next_file(). The write, read and close callbacks get no name and act on
  // this file.
  std::string current;
  int answer = ZM_ACCEPT;
  // The offset offer() hands to the engine. A value other than 0 leaves the contents already on
  // the disk as they are.
  uint32_t start = 0;
  long room = -1;                   // bytes the disk takes, -1 no limit
  std::vector<std::string> closed;  // "NAME complete" / "NAME partial"

  static MemoryFiles& of(void* c) { return *static_cast<MemoryFiles*>(c); }
  static int offer(void* c, const ZmFileInfo& info, uint32_t* start) {
    MemoryFiles& m = of(c);
    m.current = info.name;
    *start = m.start;
    // A fresh receive empties the file first; otherwise the tail of a longer old one would outlast
    // the new data.
    if (m.answer == ZM_ACCEPT && m.start == 0) m.disk[m.current] = "";
    return m.answer;
  }
  static int write(void* c, uint32_t offset, const uint8_t* data, int count) {
    MemoryFiles& m = of(c);
    std::string& f = m.disk[m.current];
    // The whole write is refused before anything changes. With room 5, eleven bytes at offset 0
    // reach 11, so none of them is stored.
    if (m.room >= 0 && static_cast<long>(offset) + count > m.room) return -1;
    // Grows the file and never shrinks it, so writing an earlier offset again keeps what lies
    // behind.
    if (f.size() < offset + count) f.resize(offset + count);
    if (count) f.replace(offset, static_cast<size_t>(count), reinterpret_cast<const char*>(data), count);
    return 0;
  }
  static int next_file(void* c, ZmFileInfo* info) {
    MemoryFiles& m = of(c);
    if (m.next >= m.to_send.size()) return 0;
    m.current = m.to_send[m.next++];
    snprintf(info->name, sizeof info->name, "%s", m.current.c_str());
    info->length = static_cast<long>(m.disk[m.current].size());
    info->mode = 0644;
    return 1;
  }
  // Returns 0 at or past the end and a short count near it: with 11 bytes on the disk, a read of
  // 1024 at offset 5 gives 6.
  static int read(void* c, uint32_t offset, uint8_t* data, int count) {
    MemoryFiles& m = of(c);
    const std::string& f = m.disk[m.current];
    if (offset >= f.size()) return 0;
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(count), f.size() - offset));
    memcpy(data, f.data() + offset, static_cast<size_t>(n));
    return n;
  }
  static void close(void* c, int outcome) {
    MemoryFiles& m = of(c);
    m.closed.push_back(m.current + (outcome == ZM_COMPLETE ? " complete" : " partial"));
  }
  // The context is this object's own address, so it must stay where it is while an engine uses the
  // callbacks.
  ZmFiles files() { return {this, offer, write, next_file, read, close}; }
};

// An engine with memory files; feed() gives it bytes and returns what it sent.
struct Session {
  // Declared in the same object as the engine that calls back into it, so both live equally long.
  // Don't copy or move a Session once it is started: the callbacks would still point at the old
  // files.
  MemoryFiles m;
  Zmodem z;
  std::string start_receive(ZmConfig c = zm_default_config()) {
    zm_start_receive(z, c, m.files());
    return take();
  }
  std::string start_send(ZmConfig c = zm_default_config()) {
    zm_start_send(z, c, m.files());
    return take();
  }
  // Pumps until the engine has no more to give, then empties its output, so each call returns just
  // what was added since the last one.
  std::string take() {
    while (zm_pump(z, 65536)) {
    }
    std::string s = text(z.out);
    z.out.clear();
    return s;
  }
  std::string feed(const std::string& bytes) {
    zm_input(z, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return take();
  }
  // Time passes for the engine by this call alone, which lets the time-out tests run without
  // waiting.
  std::string elapse(long us) {
    zm_elapse(z, us);
    return take();
  }
};

// Eight CAN and then eight backspaces, the sequence expected from the engine when it gives up.
const std::string CANCEL = std::string(8, '\x18') + std::string(8, '\x08');

// ---- checks ----

TEST(Crc32, CheckValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {{"123456789", 0xCBF43926u}, {"", 0x00000000u}, {"a", 0xE8B7BE43u}};
  for (auto& c : cases) {
    uint32_t crc = update_crc32(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), CRC32_START);
    EXPECT_EQ(crc32_final(crc), c.crc) << c.data;
    // The one-byte overload takes the running CRC second and must agree with the block overload.
    // Both need crc32_final() before the value can be compared.
    uint32_t bytewise = CRC32_START;
    for (unsigned char ch : c.data) bytewise = update_crc32(ch, bytewise);
    EXPECT_EQ(crc32_final(bytewise), c.crc) << c.data;
  }
}

// ---- encoding ----

TEST(Frames, HexHeadersAsWritten) {
  struct Case {
    uint8_t type;
    uint32_t position;
    std::string frame;
  } cases[] = {
      {ZRQINIT, 0, ZRQINIT_HEX}, {ZRINIT, 0x23000000, ZRINIT_23}, {ZRPOS, 1024, ZRPOS_1024}, {ZACK, 2048, ZACK_2048},
      {ZFIN, 0, ZFIN_HEX},       {ZSKIP, 0, ZSKIP_HEX},           {ZCRC, 0, ZCRC_HEX_0}};
  for (auto& c : cases) {
    std::vector<uint8_t> out;
    uint8_t p[4];
    // Stores the low byte first, so 0x23000000 becomes 00 00 00 23. This is how the ZRINIT flags
    // come to stand in the last of the four bytes.
    zm_position_bytes(c.position, p);
    zm_put_hex_header(out, c.type, p);
    EXPECT_EQ(text(out), c.frame) << int(c.type);
  }
}

TEST(Frames, BinaryHeadersAndSubpacketsAsWritten) {
  ZmEscape e;
  zm_escape_init(e, false, false);
  struct Case {
    uint8_t type;
    uint32_t position;
    bool crc32;
    std::string frame;
  } cases[] = {{ZDATA, 0, true, ZDATA_HDR_0},
               {ZDATA, 1024, true, SENT_ZDATA_1024},
               {ZEOF, 11, true, ZEOF_11},
               {ZEOF, 11, false, ZEOF_11_16}};
  for (auto& c : cases) {
    std::vector<uint8_t> out;
    uint8_t p[4];
    zm_position_bytes(c.position, p);
    zm_put_bin_header(e, out, c.type, p, c.crc32);
    EXPECT_EQ(text(out), c.frame) << int(c.type);
  }
  // The 11 is the length of the text. ZCRCE comes out as 18h 'h' behind the data, followed by the
  // CRC-32.
  std::vector<uint8_t> out;
  const std::string hello = "hello world";
  zm_put_subpacket(e, out, reinterpret_cast<const uint8_t*>(hello.data()), 11, ZCRCE, true);
  EXPECT_EQ(text(out), SENT_HELLO);
}

// The escaped form of each byte value, by the line's setting.
TEST(Frames, EscapesEveryByteValue) {
  // DLE, XON, XOFF and CAN, and the same four with the high bit set. They are escaped whatever the
  // settings.
  const std::vector<int> always = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x98};
  // Mode 0 is the plain line, mode 1 escapes the control bytes, and mode 2 adds FFh to the plain
  // set.
  for (int mode = 0; mode < 3; mode++) {
    ZmEscape e;
    zm_escape_init(e, mode == 1, mode == 2);
    std::string all, all_escaped;  // every value in a row, as a sub-packet's data
    for (int b = 0; b < 256; b++) {
      bool escaped = std::find(always.begin(), always.end(), b) != always.end();
      // Masking off the high bit takes in 80h to 9Fh and FFh as well as 00h to 1Fh and 7Fh.
      if (mode == 1 && ((b & 0x7F) < 0x20 || (b & 0x7F) == 0x7F)) escaped = true;
      if (mode == 2 && b == 0xFF) escaped = true;
      std::string want(1, static_cast<char>(b));
      // An escaped byte is sent as CAN and the byte with bit 40h turned over, so 11h goes out as
      // 18h 51h. 7Fh and FFh have codes of their own, 'l' and 'm'.
      if (escaped) want = b == 0x7F ? "\x18l" : b == 0xFF ? "\x18m" : std::string{'\x18', static_cast<char>(b ^ 0x40)};
      std::vector<uint8_t> out;
      // The encoder remembers the byte before, because a CR after '@' is treated differently.
      // Setting it to a neutral one makes each value's result independent of the last.
      e.last = 'x';
      zm_put_escaped(e, out, static_cast<uint8_t>(b));
      EXPECT_EQ(text(out), want) << "mode " << mode << " byte " << b;
      all.push_back(static_cast<char>(b));
      all_escaped += want;
    }
    // A sub-packet escapes its data by the same rules, a CR after '@' too.
    all += "@\r\xc0\x8d";
    // Both pairs test the CR rule: '@' CR gives 18h 4Dh, and C0h 8Dh, the same pair with high
    // bits, gives 18h CDh.
    all_escaped += S("@\x18M\xc0\x18\xcd");
    std::vector<uint8_t> out;
    e.last = 'x';
    zm_put_subpacket(e, out, reinterpret_cast<const uint8_t*>(all.data()), static_cast<int>(all.size()), ZCRCG, true);
    // Compares the data and the two bytes of the end mark (18h 'i' for ZCRCG). The CRC behind them
    // is left out.
    EXPECT_EQ(text(out).substr(0, all_escaped.size() + 2), all_escaped + "\x18i") << "mode " << mode;
  }
  // A CR after '@' is escaped (it would make a network command).
  ZmEscape e;
  zm_escape_init(e, false, false);
  std::vector<uint8_t> out;
  // The CR after 'a' stays plain while the ones after '@' and C0h don't, so the rule has to follow
  // the byte before from call to call.
  for (uint8_t b : std::vector<uint8_t>{'@', '\r', 'a', '\r', 0xC0, 0x8D}) zm_put_escaped(e, out, b);
  EXPECT_EQ(text(out), S("@\x18M"
                         "a\r\xc0\x18\xcd"));
}

// ---- decoding ----

// A ZDATA header and one sub-packet of the given (already escaped) bytes
// carrying data, with its CRC-32.
std::string data_frame(const std::string& escaped, const std::string& data) {
  // The CRC runs over the data before escaping and then over the end byte, so both spellings of
  // the same data share one CRC.
  uint32_t crc = update_crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size(), CRC32_START);
  crc = crc32_final(update_crc32(ZCRCW, crc));
  std::string frame = ZDATA_HDR_0 + escaped + "\x18k";
  for (int i = 0; i < 4; i++) {
    uint8_t c = static_cast<uint8_t>(crc >> (8 * i));
    // CRC bytes are escaped like data. A raw 18h among them would be read as the start of an
    // escape, and 11h and 13h are flow control.
    if ((c & 0x7F) == 0x18 || (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13)
      frame += {'\x18', static_cast<char>(c ^ 0x40)};
    else
      frame.push_back(static_cast<char>(c));
  }
  return frame;
}

// Sends the same 256 values twice, once with each byte escaped that may be and once with as few
// escapes as the line allows. The decoder must return the same data for both.
TEST(Decoder, TakesEveryByteValueRawOrEscaped) {
  std::string data, escaped_all, raw_where_possible;
  for (int b = 0; b < 256; b++) {
    data.push_back(static_cast<char>(b));
    std::string esc = b == 0x7F ? "\x18l" : b == 0xFF ? "\x18m" : std::string{'\x18', static_cast<char>(b ^ 0x40)};
    // Just the control values, with or without the high bit, and the two rubouts have an escaped
    // form. The others must go raw: 60h would become 18h 20h, which the decoder refuses as
    // garbled.
    bool escapable = (b & 0x60) == 0 || b == 0x7F || b == 0xFF;
    bool must = (b & 0x7F) == 0x18 || (b & 0x7F) == 0x11 || (b & 0x7F) == 0x13;
    escaped_all += escapable ? esc : std::string(1, static_cast<char>(b));
    raw_where_possible += must ? esc : std::string(1, static_cast<char>(b));
  }
  for (const std::string& escaped : {escaped_all, raw_where_possible}) {
    ZmDecoder d{};
    zm_decoder_reset(d);
    std::vector<ZmEvent> events;
    for (unsigned char c : data_frame(escaped, data)) {
      ZmEvent ev = zm_decode(d, c);
      if (ev != ZE_NONE) events.push_back(ev);
    }
    // One header and one sub-packet, with no event for an error or for anything left over.
    ASSERT_EQ(events, (std::vector<ZmEvent>{ZE_HEADER, ZE_DATA}));
    EXPECT_EQ(d.end, ZCRCW);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data), static_cast<size_t>(d.count)), data);
  }
}

// Each CRC case is a good frame with its last CRC byte off by one, such as be51 for be50, so
// nothing but the CRC check can refuse it.
TEST(Decoder, RefusesSpoiledFrames) {
  struct Case {
    const char* what;
    std::string bytes;
    ZmEvent event;
  } cases[] = {
      {"hex CRC",
       S("**\x18"
         "B0100000023be51\r\x8a"),
       ZE_BAD_HEADER},
      {"hex digit",
       S("**\x18"
         "B01000x"),
       ZE_BAD_HEADER},
      {"binary CRC-32",
       S("*\x18"
         "C\x0b\x0b\x00\x00\x00\x0d"
         "A\xf3"
         "g"),
       ZE_BAD_HEADER},
      {"binary CRC-16",
       S("*\x18"
         "A\x0b\x0b\x00\x00\x00\xf2\xe1"),
       ZE_BAD_HEADER},
      {"data CRC", ZDATA_HELLO.substr(0, ZDATA_HELLO.size() - 1) + "\x0d", ZE_BAD_DATA},
      {"garbled escape", ZDATA_HDR_0 + S("ab\x18\x20"), ZE_BAD_DATA},
      {"five CAN", S("\x18\x18\x18\x18\x18"), ZE_CANCEL},
  };
  for (auto& c : cases) {
    ZmDecoder d{};
    zm_decoder_reset(d);
    ZmEvent last = ZE_NONE;
    for (unsigned char b : c.bytes) {
      ZmEvent ev = zm_decode(d, b);
      // The data cases begin with a good header, and its ZE_HEADER is passed over so that the
      // event compared is the one the spoiled part causes.
      if (ev != ZE_NONE && ev != ZE_HEADER) last = ev;
    }
    EXPECT_EQ(last, c.event) << c.what;
  }
}

TEST(Decoder, ALongSubpacketIsRefusedNotOverrun) {
  ZmDecoder d{};
  zm_decoder_reset(d);
  for (unsigned char b : ZDATA_HDR_0) zm_decode(d, b);
  ZmEvent last = ZE_NONE;
  // No end mark is ever sent, so the refusal must come from the length alone, within ten bytes
  // past ZM_SUBPACKET_MAX. The loop stops at the first event.
  for (int i = 0; i < ZM_SUBPACKET_MAX + 10 && last == ZE_NONE; i++) last = zm_decode(d, 'a');
  EXPECT_EQ(last, ZE_BAD_DATA);
}

// ---- whole sessions ----

const std::string SENDER_SCRIPT = ZRQINIT_HEX + ZFILE_HELLO + ZDATA_HELLO + ZEOF_11 + ZFIN_HEX + "OO";

TEST(Receive, ASessionFromAScript) {
  struct Step {
    std::string in, out;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"CRC-32",
       {{"", ZRINIT_23},
        {ZRQINIT_HEX, ZRINIT_23},
        {ZFILE_HELLO, ZRPOS_0},
        {ZDATA_HELLO + ZEOF_11, ZRINIT_23},
        {ZFIN_HEX, ZFIN_HEX},
        {"OO", ""}}},
      {"CRC-16",
       {{"", ZRINIT_23},
        {ZFILE_HELLO16, ZRPOS_0},
        {ZDATA_HELLO16 + ZEOF_11_16, ZRINIT_23},
        {ZFIN_HEX, ZFIN_HEX},
        {"OO", ""}}},
      // A spoiled sub-packet: asked again from the last good byte.
      {"ZRPOS",
       {{"", ZRINIT_23},
        {ZFILE_HELLO, ZRPOS_0},
        {ZDATA_HELLO.substr(0, 14) + "j" + ZDATA_HELLO.substr(15), ZRPOS_0},
        {ZDATA_HELLO + ZEOF_11, ZRINIT_23},
        {ZFIN_HEX, ZFIN_HEX},
        {"OO", ""}}},
  };
  // In the ZRPOS case index 14 is the first 'l' of "hello", behind 12 header bytes, 'h' and 'e'.
  // The CRC then fails, nothing of that sub-packet counts, and the request is for 0 again.
  for (auto& c : cases) {
    Session s;
    for (size_t i = 0; i < c.steps.size(); i++) {
      // Step 0 has no input; its output is what the receiver sends on starting.
      std::string out = i == 0 ? s.start_receive() : s.feed(c.steps[i].in);
      EXPECT_EQ(out, c.steps[i].out) << c.what << " step " << i;
    }
    EXPECT_EQ(s.z.result, ZM_DONE) << c.what;
    EXPECT_EQ(s.m.disk["hello.txt"], "hello world") << c.what;
    EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt complete"}) << c.what;
  }
}

TEST(Receive, InputSplitAtEveryPositionGivesTheSameSession) {
  Session whole;
  std::string expected = whole.start_receive();
  expected += whole.feed(SENDER_SCRIPT);
  ASSERT_EQ(whole.z.result, ZM_DONE);
  // Both parts hold at least one byte. The cuts fall inside headers, escapes, CRCs and the final
  // "OO", so the decoder has to carry its state from one call to the next.
  for (size_t cut = 1; cut < SENDER_SCRIPT.size(); cut++) {
    Session s;
    std::string got = s.start_receive();
    got += s.feed(SENDER_SCRIPT.substr(0, cut));
    got += s.feed(SENDER_SCRIPT.substr(cut));
    EXPECT_EQ(got, expected) << "cut at " << cut;
    EXPECT_EQ(s.z.result, ZM_DONE) << "cut at " << cut;
    EXPECT_EQ(s.m.disk["hello.txt"], "hello world") << "cut at " << cut;
  }
}

TEST(Receive, ALengthThatDoesNotMatchIsNoSuccess) {
  Session s;
  s.start_receive();
  // The ZFILE says 11 bytes; ZEOF comes at 5.
  std::string short_data =
      S("*\x18"
        "C\x0a\x00\x00\x00\x00\xbc\xef\x92\x8c");
  s.feed(ZFILE_HELLO);
  // "hello" with ZCRCE, then ZEOF at 5, worked out by hand.
  s.feed(short_data + S("hello\x18hT0\x86\x95") +
         S("*\x18"
           "C\x0b\x05\x00\x00\x00\x3e\x36\x2c\x86"));
  s.feed(ZFIN_HEX + "OO");
  // ZEOF agrees with the five bytes that came, and its CRC is good. Only the announced length
  // tells that the file is short, and the orderly ZFIN afterwards doesn't turn that into success.
  EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt partial"});
  EXPECT_EQ(s.z.result, ZM_FAILED);
}

// The refusal is answered with ZSKIP in place of ZRPOS. A session whose one file was skipped
// counts as failed, even though it closes in the normal way.
TEST(Receive, SkipsAFileTheCallerRefuses) {
  Session s;
  s.m.answer = ZM_SKIP;
  s.start_receive();
  EXPECT_EQ(s.feed(ZFILE_HELLO), ZSKIP_HEX);
  s.feed(ZFIN_HEX + "OO");
  EXPECT_EQ(s.z.result, ZM_FAILED);
}

TEST(Receive, DiskFullCancelsAtOnce) {
  Session s;
  s.m.room = 5;
  s.start_receive();
  s.feed(ZFILE_HELLO);
  // The output is the cancel sequence and nothing else: a failed write must not lead to a ZRPOS,
  // which would bring the same data again.
  EXPECT_EQ(s.feed(ZDATA_HELLO), CANCEL);
  EXPECT_EQ(s.z.result, ZM_FAILED);
  EXPECT_STREQ(s.z.message, "Disk full");
  EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt partial"});
}

TEST(Receive, FiveCanEndTheSessionFourDoNot) {
  Session s;
  s.start_receive();
  s.feed(ZFILE_HELLO);
  s.feed(S("\x18\x18\x18\x18"));
  EXPECT_EQ(s.z.result, ZM_RUNNING);
  // The count of CANs carries over from the call before, so four and then one make the five that
  // end the session.
  s.feed(S("\x18"));
  EXPECT_EQ(s.z.result, ZM_FAILED);
  EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt partial"});
}

TEST(Receive, TimeOutsRepeatTheLastRequestThenGiveUp) {
  Session s;
  ZmConfig c = zm_default_config();
  c.retries = 3;
  s.start_receive(c);
  // Waiting adds up over calls: one microsecond short does nothing, and the next one brings the
  // repeat.
  EXPECT_EQ(s.elapse(c.timeout_us - 1), "");
  EXPECT_EQ(s.elapse(1), ZRINIT_23);
  s.feed(ZFILE_HELLO);
  // With three retries the request is repeated three times and the fourth time-out cancels. The
  // time-out before ZFILE doesn't count among them, so progress starts the count afresh.
  for (int i = 0; i < 3; i++) EXPECT_EQ(s.elapse(c.timeout_us), ZRPOS_0) << i;
  EXPECT_EQ(s.elapse(c.timeout_us), CANCEL);
  EXPECT_EQ(s.z.result, ZM_FAILED);
}

TEST(Send, ASessionFromAScript) {
  Session s;
  s.m.disk["hello.txt"] = "hello world";
  s.m.to_send = {"hello.txt"};
  // "rz" and a CR go out before the ZRQINIT, to start the receiving program at a host's shell
  // prompt.
  EXPECT_EQ(s.start_send(), "rz\r" + ZRQINIT_HEX);
  EXPECT_EQ(s.feed(ZRINIT_23), SENT_ZFILE);
  // ZRINIT_23 names no buffer size, so the data and the ZEOF go out at once without waiting for a
  // ZACK.
  EXPECT_EQ(s.feed(ZRPOS_0), SENT_ZDATA_0 + SENT_HELLO + SENT_ZEOF);
  // Asked again from byte 5: the rest goes once more.
  EXPECT_EQ(s.feed(ZRPOS_5), SENT_ZDATA_5 + SENT_WORLD + SENT_ZEOF);
  // A ZRINIT after the ZEOF means that the file was taken. With no other file to send, the sender
  // closes the session.
  EXPECT_EQ(s.feed(ZRINIT_23), ZFIN_HEX);
  EXPECT_EQ(s.feed(ZFIN_HEX), "OO");
  EXPECT_EQ(s.z.result, ZM_DONE);
  EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt complete"});
}

TEST(Send, AReceiverWithABufferGetsWaitedFrames) {
  Session s;
  // 3000 bytes are more than two buffers of 1024, so there is still data to send after the first
  // ZACK.
  std::string bytes(3000, 'a');
  s.m.disk["a.bin"] = bytes;
  s.m.to_send = {"a.bin"};
  s.start_send();
  s.feed(ZRINIT_BUF1024);
  std::string first = s.feed(ZRPOS_0);
  // One frame of 1024 bytes ending ZCRCW, then nothing until its ZACK.
  ZmDecoder d{};
  zm_decoder_reset(d);
  std::vector<int> ends;
  for (unsigned char b : first)
    if (zm_decode(d, b) == ZE_DATA) ends.push_back(d.end);
  EXPECT_EQ(ends, std::vector<int>{ZCRCW});
  // Pumping again yields nothing: the sender waits for the ZACK and doesn't run past the
  // receiver's buffer.
  EXPECT_EQ(s.take(), "");
  std::string next = s.feed(ZACK_1024);
  EXPECT_EQ(next.substr(0, SENT_ZDATA_1024.size()), SENT_ZDATA_1024);
}

// The receiver asks for the CRC in reply to the file offer, where a ZRPOS would otherwise come.
// The answer is a hex header with the CRC in place of a position: 26 39 f4 cb.
TEST(Send, ZcrcIsAnsweredWithTheFileCrc) {
  Session s;
  s.m.disk["nine.txt"] = "123456789";
  s.m.to_send = {"nine.txt"};
  s.start_send();
  s.feed(ZRINIT_23);
  // CBF43926h, least significant byte first.
  EXPECT_EQ(s.feed(ZCRC_HEX_0), S("**\x18"
                                  "B0d2639f4cbddbb\r\x8a\x11"));
}

TEST(Send, ReceiverCancelEndsTheSession) {
  Session s;
  s.m.disk["hello.txt"] = "hello world";
  s.m.to_send = {"hello.txt"};
  s.start_send();
  s.feed(ZRINIT_23);
  // The file has been offered but no data sent. It must still be closed, as partial.
  s.feed(CANCEL);
  EXPECT_EQ(s.z.result, ZM_FAILED);
  EXPECT_EQ(s.m.closed, std::vector<std::string>{"hello.txt partial"});
}

// What the host sends after the session (its shell's prompt, right behind
// the "OO" that answers our ZFIN) is left on the line for the terminal.
TEST(SessionEnd, WhatFollowsTheSessionStaysOnTheLine) {
  for (const std::string after : {"$ ", "\r\nhost ready\r\n"}) {
    Scripted& line = install_scripted();
    TempDrive here;
    // The script without its last two bytes, the "OO". They are held back until our ZFIN has gone
    // out, as a real sender would do.
    line.remote = SENDER_SCRIPT.substr(0, SENDER_SCRIPT.size() - 2);
    // Static, so that the lambda can reach it without a capture.
    static std::string tail;
    tail = "OO" + after;
    line.on_send = [](Scripted& sc, uint8_t) {
      if (!tail.empty() && sc.sent.size() >= ZFIN_HEX.size() &&
          sc.sent.compare(sc.sent.size() - ZFIN_HEX.size(), ZFIN_HEX.size(), ZFIN_HEX) == 0) {
        // Runs once what was sent ends with our ZFIN. Clearing the tail keeps it from being added
        // a second time.
        sc.remote += tail;
        tail.clear();
      }
    };
    ZmodemOptions o = zmodem_default_options();
    o.report = [](const char*) {};
    EXPECT_EQ(zmodem_receive(o), 0);
    EXPECT_EQ(here.read("hello.txt"), "hello world");
    // Exactly the host's text is left, so the driver took the two O's and not one byte more.
    EXPECT_EQ(line.remote, after);
    uninstall_scripted();
  }
}

}  // namespace
