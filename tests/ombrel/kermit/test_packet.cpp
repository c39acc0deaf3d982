// The packet layer: packets as bytes on the line, their reading with
// resynchronisation and time-out, the paced write, send-init fields, the
// encoder and decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/devices.h"
#include "ombrel/kermit/kermit.h"
#include "tests/ombrel/kermit/kermit_peer.h"
#include "tests/support/scripted.h"

namespace {

// Drives the packet layer against a scripted line: bytes placed in remote are what the code under
// test reads, bytes it writes collect in sent, and waited_us counts simulated waiting, so
// time-outs are measured without real delay. Negotiated settings live in the global kermit_link,
// which SetUp resets before a test changes it or feeds in a send-init field. The packet tests need
// only the line. The data tests add a temporary drive and must open a file before taking fields
// from it, or close it before checking what was stored.
struct KermitPacketTest : ::testing::Test {
  Scripted* s = nullptr;
  void SetUp() override {
    s = &install_scripted();
    // The link settings are global and outlive a test, so padding, quote or length left by an
    // earlier one would change the bytes expected here.
    kermit_reset_link();
  }
  void TearDown() override {
    // Runs after tests that never opened a file as well as after those that stop with one still
    // open, such as the empty-file test. In the derived fixture it comes before the temporary
    // drive is destroyed.
    kermit_close_file();
    uninstall_scripted();
  }
  // Reads one packet from what the remote holds.
  int receive(std::string* data = nullptr, int* len = nullptr, int* seq = nullptr) {
    uint8_t buf[KERMIT_DATA_SIZE + 1];
    int l = -1, q = -1;
    int type = kermit_receive_packet(&l, &q, buf);
    // On 0 the length may still be -1, which as a string length would be huge, so data is copied
    // only for a real packet and otherwise keeps the caller's value.
    if (data && type) *data = std::string(reinterpret_cast<char*>(buf), l);
    if (len) *len = l;
    if (seq) *seq = q;
    return type;
  }
};

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST_F(KermitPacketTest, PacketsOnTheLineAreTheProtocolsBytes) {
  // The basic fields only (--kermit=basic).
  kermit_link.basic_only = 1;
  uint8_t params[13];
  ASSERT_EQ(6, kermit_put_params(params));
  // LEN counts SEQ, TYPE, data and CHECK, plus 32: no data gives 3, sent as 0x23, and six
  // parameters give 9, sent as 0x29. CHECK sums LEN through the data, adds bits 6-7 of the sum to
  // its low bits, keeps six bits and adds 32. For Y: 0x23 + 0x20 + 0x59 = 156, 156 + 2 = 158, low
  // six bits 30, sent as 62 or 0x3E.
  struct Case {
    char type;
    int len;
    const uint8_t* data;
    std::string expected;
  } cases[] = {
      {'Y', 0, nullptr, bytes({0x01, 0x23, 0x20, 0x59, 0x3E, 0x0D})},
      {'S', 6, params, bytes({0x01, 0x29, 0x20, 0x53, 0x7E, 0x2A, 0x20, 0x40, 0x2D, 0x23, 0x57, 0x0D})},
      {'N', 0, nullptr, bytes({0x01, 0x23, 0x20, 0x4E, 0x33, 0x0D})},
  };
  for (const Case& c : cases) {
    s->sent.clear();
    kermit_send_packet(static_cast<uint8_t>(c.type), 0, c.len, c.data);
    EXPECT_EQ(c.expected, s->sent) << c.type;
  }
}

TEST_F(KermitPacketTest, PaddingAndEndOfLineAreTheRemotes) {
  kermit_link.pad_count = 3;
  kermit_link.pad_char = 0;
  kermit_link.eol = '\n';
  kermit_send_packet('Y', 0, 0, nullptr);
  // Padding goes before the mark and the end of line after the check, so neither enters the sum:
  // the check is still 0x3E, as with the default settings.
  EXPECT_EQ(bytes({0, 0, 0, 0x01, 0x23, 0x20, 0x59, 0x3E, '\n'}), s->sent);
}

TEST_F(KermitPacketTest, ReceivedPacketGivesTypeSequenceAndData) {
  // The bytes before the mark must be skipped. The data comes back still quoted, "#M" as two
  // characters, because undoing quotes is left to kermit_decode; the length reported is that of
  // the data alone, 7, not the 10 that LEN carries.
  s->remote = "noise\r" + kpacket('D', 5, "hello#M");
  std::string data;
  int len = 0, seq = 0;
  EXPECT_EQ('D', receive(&data, &len, &seq));
  EXPECT_EQ("hello#M", data);
  EXPECT_EQ(7, len);
  EXPECT_EQ(5, seq);
}

// A mark anywhere in a packet starts a new packet; what came before it is
// forgotten.
TEST_F(KermitPacketTest, MarkInsideAPacketRestartsIt) {
  std::string good = kpacket('Y', 1, "ok");
  std::string broken = kpacket('D', 2, "abc");
  for (size_t cut = 1; cut <= 7; cut++) {  // in place of LEN, SEQ, TYPE, data, CHECK
    // The cut-off packet has no check or end of line, so only the second mark can tell the reader
    // to start over. Sequence 1 and "ok" prove that nothing of packet 2 leaked into the result.
    s->remote = broken.substr(0, cut) + good;
    std::string data;
    int seq = -1;
    EXPECT_EQ('Y', receive(&data, nullptr, &seq)) << "mark after " << cut << " characters";
    EXPECT_EQ("ok", data);
    EXPECT_EQ(1, seq);
  }
}

TEST_F(KermitPacketTest, BadPacketsAndSilenceGiveZero) {
  std::string bad_check = kpacket('Y', 0, "");
  // With no data the check is the fifth character, after mark, LEN, SEQ and TYPE; flipping its
  // lowest bit spoils the packet and leaves its framing intact.
  bad_check[4] ^= 1;
  std::string len_low = bytes({0x01, ' ', ' ', 'Y', '!', '\r'});    // LEN below '#'
  std::string len_high = bytes({0x01, 0xFF, ' ', 'Y', '!', '\r'});  // LEN beyond '~'
  // SEQ beyond '_' and below ' ', each with a check that matches.
  std::string seq_high = bytes({0x01, '#', 0x7F, 'Y', 0x5E, '\r'});
  std::string seq_low = bytes({0x01, '#', 0x1F, 'Y', 0x3D, '\r'});
  for (const std::string& remote : {bad_check, len_low, len_high, seq_high, seq_low}) {
    s->remote = remote;
    EXPECT_EQ(0, receive());
  }
  // Unread bytes of the last bad packet would count as input, and time already waited would spoil
  // the exact comparison below.
  s->remote.clear();
  s->waited_us = 0;
  EXPECT_EQ(0, receive());
  EXPECT_EQ(static_cast<long long>(KERMIT_READ_POLLS) * NUL_US, s->waited_us);
}

// The time-out limits the gap before each character, not the packet.
TEST_F(KermitPacketTest, TimeOutCountsPerCharacter) {
  std::string p = kpacket('Y', 3, "");
  // Each character arrives 1000 microseconds before its own time-out would expire. The whole
  // packet therefore takes several time-outs, and a limit on the packet as a whole would fail
  // here.
  long long gap = static_cast<long long>(KERMIT_READ_POLLS) * NUL_US - 1000;
  for (size_t i = 0; i < p.size(); i++) s->timed_remote.emplace_back(gap * (i + 1), p.substr(i, 1));
  EXPECT_EQ('Y', receive());
}

TEST_F(KermitPacketTest, XoffHoldsTheRestOfAPacketUntilXon) {
  long long xoff_at = -1;
  std::vector<long long> times;
  s->on_send = [&](Scripted& sc, uint8_t) {
    times.push_back(sc.waited_us);
    // XOFF arrives with the third byte, so the fourth is the first that must wait. XON follows
    // 200000 microseconds later, behind an ordinary byte that the paused writer has to read past
    // without losing.
    if (times.size() == 3) {
      sc.remote += '\x13';
      sc.timed_remote.emplace_back(sc.waited_us + 200000, std::string("x\x11"));
      xoff_at = sc.waited_us;
    }
  };
  kermit_send_packet('Y', 0, 0, nullptr);
  ASSERT_EQ(6u, times.size());
  EXPECT_EQ(xoff_at, times[2]);
  EXPECT_GE(times[3], xoff_at + 200000);
  // The writer has drained the line by now, so the 'x' read next can come only from what it set
  // aside.
  EXPECT_TRUE(s->remote.empty());
  EXPECT_EQ('x', kermit_read_char()) << "a byte that came while paused is kept, XOFF and XON are not";
}

// A remote that answers as soon as it has the check character: its reply
// begins while the end of line is still going out, and is read whole.
TEST_F(KermitPacketTest, ReplyBeginningDuringTheWriteIsKept) {
  std::string reply = kpacket('Y', 4, "ok");
  s->on_send = [&](Scripted& sc, uint8_t) {
    // With no data the fifth byte sent is the check and the sixth the end of line. The reply is
    // split across the two, so its start and its rest arrive at different moments of the write.
    if (sc.sent.size() == 5) sc.remote += reply.substr(0, 3);
    if (sc.sent.size() == 6) sc.remote += reply.substr(3);
  };
  kermit_send_packet('D', 4, 0, nullptr);
  std::string data;
  int seq = -1;
  EXPECT_EQ('Y', receive(&data, nullptr, &seq));
  EXPECT_EQ("ok", data);
  EXPECT_EQ(4, seq);
}

TEST_F(KermitPacketTest, XoffWithoutXonWaitsOneReadTimeOut) {
  int count = 0;
  s->on_send = [&](Scripted& sc, uint8_t) {
    if (++count == 1) sc.remote += '\x13';
  };
  kermit_send_packet('N', 0, 0, nullptr);
  EXPECT_EQ(6u, s->sent.size());
  // The pause is given up after one time-out and the remaining five bytes still go out; a remote
  // that never sends XON cannot hang the program.
  EXPECT_EQ(static_cast<long long>(KERMIT_READ_POLLS) * NUL_US, s->waited_us);
}

TEST_F(KermitPacketTest, RemoteParametersWithDefaultsAndBounds) {
  struct Case {
    std::string field;
    int maxl, time, npad, padc, eol, quote;
  } cases[] = {
      {kparams(), 94, 5, 0, 0, 13, '#'},
      {std::string{'P', '(', '"', 'J', '.', '&'} + "extra", 48, 8, 2, 0x0A, 14, '&'},
      {"", 80, 5, 0, 0, 13, '#'},                                      // nothing: every default
      {"I", 41, 5, 0, 0, 13, '#'},                                     // MAXL only
      {bytes({0xFF, '*', ' ', '@', ' ', 0}), 94, 10, 0, 0, 13, '#'},   // MAXL over 94, EOL 0, QCTL 0
      {bytes({' ', '*', ' ', '@', '-', ' '}), 80, 10, 0, 0, 13, '#'},  // MAXL 0 as default, QCTL blank
  };
  for (const Case& c : cases) {
    kermit_take_params(reinterpret_cast<const uint8_t*>(c.field.data()), static_cast<int>(c.field.size()));
    const KermitLink& k = kermit_link;
    EXPECT_EQ(c.maxl, k.their_maxl) << c.field;
    EXPECT_EQ(c.time, k.their_time) << c.field;
    EXPECT_EQ(c.npad, k.pad_count) << c.field;
    EXPECT_EQ(c.padc, k.pad_char) << c.field;
    EXPECT_EQ(c.eol, k.eol) << c.field;
    EXPECT_EQ(c.quote, k.send_quote) << c.field;
  }
}

// A quote the remote picks must be a printable prefix character; any
// other would turn data into quotes.
TEST_F(KermitPacketTest, RemoteQuoteOutsideThePrefixRangesFallsBack) {
  struct Case {
    int qctl, quote;
  } cases[] = {
      {'!', '!'}, {'&', '&'}, {'>', '>'}, {'`', '`'}, {'~', '~'},  {'A', '#'},
      {'?', '#'}, {'Z', '#'}, {'_', '#'}, {' ', '#'}, {0x7F, '#'}, {0xA6, '#'},
  };
  for (const Case& c : cases) {
    std::string field = bytes({'~', '*', ' ', '@', '-', c.qctl});
    kermit_take_params(reinterpret_cast<const uint8_t*>(field.data()), 6);
    EXPECT_EQ(c.quote, kermit_link.send_quote) << c.qctl;
  }
}

// A LEN beyond '~' announces more than the data buffer holds: nothing is
// written past it.
TEST_F(KermitPacketTest, LongLenNeverWritesPastTheBuffer) {
  for (int len : {0x7F, 0x80, 0xC0, 0xFF}) {
    s->remote = bytes({0x01, len, ' ', 'D'}) + std::string(300, 'x') + "!\r";
    // The guard lies directly behind the data buffer and is longer than the 302 characters sent
    // after TYPE, so an overrun would land in it and show as a changed 0xAA.
    struct {
      uint8_t data[KERMIT_DATA_SIZE + 1];
      uint8_t guard[400];
    } area;
    memset(&area, 0xAA, sizeof area);
    int l = -1, q = -1;
    EXPECT_EQ(0, kermit_receive_packet(&l, &q, area.data)) << len;
    for (uint8_t g : area.guard) ASSERT_EQ(0xAA, g) << len;
  }
}

struct KermitDataTest : KermitPacketTest {
  TempDrive drive;
  int open(const std::string& content) {
    drive.write("DATA.BIN", content);
    return kermit_open_read("A:DATA.BIN");
  }
  // The end of the file, a negative count, becomes an empty string, which lets a caller loop until
  // a field is empty.
  std::string fill() {
    uint8_t buf[KERMIT_DATA_SIZE + 1];
    int n = kermit_fill_data(buf);
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(buf), n);
  }
};

TEST_F(KermitDataTest, EncoderQuotesControlsDeleteAndTheQuote) {
  kermit_link.their_maxl = 94;
  struct Case {
    int byte;
    std::string field;
  } cases[] = {
      {0x0D, "\x23\x4D"}, {0x7F, "\x23\x3F"}, {0x23, "\x23\x23"}, {0x8D, "\x23\xCD"}, {0xA3, "\x23\xA3"},
      {0x41, "\x41"},     {0xC1, "\xC1"},     {0x00, "\x23\x40"}, {0xFF, "\x23\xBF"}, {0x20, " "},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, open(std::string(1, static_cast<char>(c.byte))));
    EXPECT_EQ(c.field, fill()) << std::hex << c.byte;
    uint8_t buf[KERMIT_DATA_SIZE + 1];
    EXPECT_EQ(KERMIT_END_OF_FILE, kermit_fill_data(buf));
    kermit_close_file();
  }
}

TEST_F(KermitDataTest, EmptyFileEndsAtOnce) {
  kermit_link.their_maxl = 94;
  ASSERT_EQ(0, open(""));
  uint8_t buf[KERMIT_DATA_SIZE + 1];
  EXPECT_EQ(KERMIT_END_OF_FILE, kermit_fill_data(buf));
}

// At MAXL 94 a field holds 86 or 87 characters (a quoted byte may cross
// the line), only the last one less; the fields decode to the file.
TEST_F(KermitDataTest, FieldsAtMaxl94HoldEightySixOrSeven) {
  kermit_link.their_maxl = 94;
  std::string content;
  // The pattern mixes controls, quotes and plain bytes, so fields end both on a single character
  // (86) and on a quoted pair that crosses the line (87).
  for (int i = 0; i < 5000; i++) content += static_cast<char>((i * 131 + i / 7) & 0xFF);
  ASSERT_EQ(0, open(content));
  std::string decoded;
  std::vector<size_t> sizes;
  for (std::string f; !(f = fill()).empty();) {
    sizes.push_back(f.size());
    decoded += kdecode(f);
  }
  ASSERT_GT(sizes.size(), 2u);
  bool saw86 = false, saw87 = false;
  // The last field is left out because it holds only what remains of the file.
  for (size_t i = 0; i + 1 < sizes.size(); i++) {
    EXPECT_TRUE(sizes[i] == 86 || sizes[i] == 87) << i << ": " << sizes[i];
    saw86 |= sizes[i] == 86;
    saw87 |= sizes[i] == 87;
  }
  EXPECT_TRUE(saw86 && saw87);
  EXPECT_LE(sizes.back(), 87u);
  EXPECT_EQ(content, decoded);
}

TEST_F(KermitDataTest, DecoderTable) {
  struct Case {
    std::string field, bytes;
  } cases[] = {
      {"\x23\x4D", "\x0D"}, {"\x23\x23", "\x23"}, {"\x23\xA3", "\xA3"},
      {"\x23\xCD", "\x8D"}, {"AB\xC1", "AB\xC1"}, {"\x23\x40", std::string(1, '\0')},
      {"a#", "a#"},  // a quote at the end stays
  };
  for (const Case& c : cases) {
    uint8_t out[KERMIT_DATA_SIZE + 1];
    int n = kermit_decode(reinterpret_cast<const uint8_t*>(c.field.data()), static_cast<int>(c.field.size()), out);
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), n)) << c.field;
  }
}

TEST_F(KermitDataTest, StoredDataReachesTheFileAtClose) {
  ASSERT_EQ(0, kermit_create_write_exact("A:OUT.BIN"));
  std::string expected;
  for (int i = 0; i < 200; i++) {
    std::string chunk;
    // Forty bytes encode to at most 80 characters, even if each needs a quote, so a chunk fits one
    // packet; 200 of them make a file of 8000 bytes.
    for (int j = 0; j < 40; j++) chunk += static_cast<char>((i + j * 7) & 0xFF);
    expected += chunk;
    std::string field = kencode(chunk);
    ASSERT_EQ(0, kermit_store_data(reinterpret_cast<const uint8_t*>(field.data()), static_cast<int>(field.size())));
  }
  // The contents are compared only after a successful close, since stored data need not have
  // reached the disk before it.
  EXPECT_EQ(0, kermit_close_file());
  EXPECT_EQ(expected, drive.read("OUT.BIN"));
}

// The name is what follows the last '/', '\' or ':', and the checks apply to that remainder:
// "a/.." leaves ".." and is refused, as are an empty rest, a leading dot and control characters.
// The longest name accepted has 59 characters; a longer one is refused, not cut.
TEST(KermitLocalName, RemoteNamesStayInTheCurrentDirectory) {
  struct Case {
    std::string remote, local;  // empty local: refused
  } cases[] = {
      {"REPORT.TXT", "REPORT.TXT"},
      {"Mixed.Name.tar.txt", "Mixed.Name.tar.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\AUTOEXEC.BAT", "AUTOEXEC.BAT"},
      {"C:CONFIG.SYS", "CONFIG.SYS"},
      {"dir/sub\\x:name", "name"},
      {"", ""},
      {"dir/", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {".profile", ""},
      {"bad\x07name", ""},
      {"bad\x7Fname", ""},
      {std::string(59, 'n'), std::string(59, 'n')},
      {std::string(60, 'n'), ""},
  };
  for (const Case& c : cases) {
    // The filler makes an accepted name count only if the function really wrote it; after a
    // refusal only the result is checked.
    char local[KERMIT_NAME_MAX + 1] = "unchanged";
    int result = kermit_local_name(c.remote.c_str(), local);
    if (c.local.empty()) {
      EXPECT_EQ(-1, result) << c.remote;
    } else {
      EXPECT_EQ(0, result) << c.remote;
      EXPECT_EQ(c.local, local);
    }
  }
}

}  // namespace
