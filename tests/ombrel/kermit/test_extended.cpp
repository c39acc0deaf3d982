// What a remote's send-init may add to the basic protocol: block checks 2
// and 3, long packets, repeat counts, 8th-bit prefixing, light quoting,
// sliding windows and attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/devices.h"
#include "ombrel/core/config.h"
#include "ombrel/filemgr/next_match.h"
#include "ombrel/kermit/kermit.h"
#include "tests/ombrel/kermit/kermit_peer.h"
#include "tests/support/scripted.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct KermitExtendedTest : ::testing::Test {
  Scripted* s = nullptr;
  TempDrive drive;
  void SetUp() override {
    s = &install_scripted();
    kermit_reset_link();
    term_config.parity_index = 0;
  }
  void TearDown() override {
    kermit_close_file();
    uninstall_scripted();
    term_config.parity_index = 0;
  }
  bool shown(const std::string& text) const { return s->screen.find(text) != std::string::npos; }
};

TEST(KermitCheck, CrcAndSumsAgainstFixedValues) {
  EXPECT_EQ(0x2189, kermit_crc16(u8("123456789"), 9));
  EXPECT_EQ(0x2189u, kcrc16("123456789"));  // the tests' own
  struct Case {
    int type;
    std::string over, check;
  } cases[] = {
      {1, "# Y", ">"},                                                  // the ACK of sequence 0
      {2, "# Y", bytes({kchar(0x9C >> 6), kchar(0x9C & 63)})},          // sum 0x9C
      {3, "123456789", bytes({kchar(0x2), kchar(0x06), kchar(0x09)})},  // 2189h in 4, 6, 6 bits
  };
  for (const Case& c : cases) {
    uint8_t out[3];
    int n = kermit_block_check(c.type, u8(c.over), static_cast<int>(c.over.size()), out);
    EXPECT_EQ(c.check, std::string(reinterpret_cast<char*>(out), n)) << c.type;
  }
}

// A long packet: LEN blank, LENX1 and LENX2 counting data and check,
// HCHECK over the five header characters.
TEST_F(KermitExtendedTest, LongPacketFraming) {
  kermit_link.capas = KERMIT_CAPAS_LONG;
  kermit_link.chkt = 3;
  std::string data(100, 'a');
  kermit_send_packet('D', 5, 100, u8(data));
  // 103 = 1 * 95 + 8; HCHECK: the sum of " %D!(" is 0xD2, (0xD2 + 3) & 63 = 21.
  std::string header = bytes({0x01, ' ', '%', 'D', '!', '(', kchar(21)});
  ASSERT_EQ(header, s->sent.substr(0, 7));
  EXPECT_EQ(data, s->sent.substr(7, 100));
  EXPECT_EQ(kcheck(s->sent.substr(1, 106), 3) + "\r", s->sent.substr(107));
  EXPECT_EQ(kpacket_ext('D', 5, data, 3), s->sent);
  // A short packet stays basic, with its three check characters.
  s->sent.clear();
  kermit_send_packet('Y', 6, 0, nullptr);
  EXPECT_EQ(kpacket_ext('Y', 6, "", 3), s->sent);
  EXPECT_EQ(bytes({0x01, kchar(5), kchar(6), 'Y'}), s->sent.substr(0, 4));
  // An S packet and its answer keep the type-1 check.
  s->sent.clear();
  kermit_send_init_answer(0, 0, nullptr);
  EXPECT_EQ(bytes({0x01, 0x23, 0x20, 0x59, 0x3E, 0x0D}), s->sent);
}

TEST_F(KermitExtendedTest, LongPacketsAreRead) {
  KermitLink& k = kermit_link;
  k.capas = KERMIT_CAPAS_LONG;
  k.chkt = 3;
  std::string data;
  for (int i = 0; i < 900; i++) data += static_cast<char>('!' + i % 90);
  std::string good = kpacket_ext('D', 9, data, 3);
  std::string bad_header = good;
  bad_header[6] ^= 1;  // HCHECK
  std::string bad_data = good;
  bad_data[500] ^= 1;
  std::string too_long = bytes({0x01, ' ', ')', 'D', kchar(KERMIT_BUF_SIZE / 95), kchar(KERMIT_BUF_SIZE % 95)});
  too_long += kcheck(too_long.substr(1), 1) + std::string(1200, 'x');
  // A remote may count 1001 where 1000 were declared.
  std::string over_by_one = kpacket_ext('D', 9, std::string(998, 'o'), 3);
  struct Case {
    std::string remote;
    int type;
  } cases[] = {{good, 'D'}, {bad_header, 0}, {bad_data, 0}, {too_long, 0}, {over_by_one, 'D'}};
  for (const Case& c : cases) {
    s->remote = c.remote;
    struct {
      uint8_t data[KERMIT_BUF_SIZE];
      uint8_t guard[64];
    } area;
    memset(&area, 0xAA, sizeof area);
    int len = -1, seq = -1;
    EXPECT_EQ(c.type, kermit_receive_packet(&len, &seq, area.data));
    if (c.type && c.remote == good) {
      EXPECT_EQ(900, len);
      EXPECT_EQ(9, seq);
      EXPECT_EQ(data, std::string(reinterpret_cast<char*>(area.data), 900));
    } else if (c.type) {
      EXPECT_EQ(998, len);
    }
    for (uint8_t g : area.guard) ASSERT_EQ(0xAA, g);
  }
}

// The fields this side offers, and what it agrees to from each answer.
TEST_F(KermitExtendedTest, SendInitOfferAndAnswers) {
  KermitLink& k = kermit_link;
  uint8_t buf[13];
  int n = kermit_put_params(buf);
  EXPECT_EQ("~* @-#Y3~.?*R", std::string(reinterpret_cast<char*>(buf), n));
  term_config.parity_index = 2;  // a line with parity asks for the 8th-bit prefix
  n = kermit_put_params(buf);
  EXPECT_EQ("~* @-#&3~.?*R", std::string(reinterpret_cast<char*>(buf), n));
  term_config.parity_index = 0;

  struct Case {
    const char* what;
    std::string answer;
    int chkt, bin, rept, capas, window, send_max;
  } cases[] = {
      {"basic six", "~* @-#", 1, 0, 0, 0, 1, 0},
      {"all of it", "~* @-#Y3~.?*R", 3, 0, '~', 14, 31, 1000},
      {"another check type", "~* @-#Y2~.?*R", 1, 0, '~', 14, 31, 1000},
      {"no repeats, 8th bit", "~* @-#&3 .?*R", 3, '&', 0, 14, 31, 1000},
      {"long packets only, default length", "~* @-#N3 \"", 3, 0, 0, 2, 1, 500},
      {"windows of 4, long 4000 cut", "~* @-#Y3~&$J*", 3, 0, '~', 6, 4, 1000},
      {"two CAPAS bytes",
       bytes({'~', '*', ' ', '@', '-', '#', 'Y', '3', '~', kchar(0x0F), kchar(0x00), kchar(9), '$', '$'}), 3, 0, '~',
       14, 9, 4 * 95 + 4},
      {"a repeat prefix equal to the quote", "~* @-#Y3#$%", 3, 0, 0, 4, 5, 0},
  };
  for (const Case& c : cases) {
    kermit_take_params(u8(c.answer), static_cast<int>(c.answer.size()), true);
    EXPECT_EQ(c.chkt, k.chkt) << c.what;
    EXPECT_EQ(c.bin, k.bin_quote) << c.what;
    EXPECT_EQ(c.rept, k.rept) << c.what;
    EXPECT_EQ(c.capas, k.capas) << c.what;
    EXPECT_EQ(c.window, k.window) << c.what;
    if (c.capas & KERMIT_CAPAS_LONG) {
      EXPECT_EQ(c.send_max, k.send_max) << c.what;
    }
    EXPECT_EQ(c.answer.size() > 6, k.light_quoting != 0) << c.what;
  }
}

// As a receiver: the remote's offer taken, this side's answer.
TEST_F(KermitExtendedTest, ReceiverAnswersWhatItTakes) {
  struct Case {
    std::string offer, answer;
  } cases[] = {
      {"~* @-#", "~* @-#"},
      {"~* @-#Y3~.?*R", "~* @-#Y3~.?*R"},
      {"~* @-#Y2 *", "~* @-#Y2 *?*R"},     // CRC-12 sum, no repeats, long and attributes
      {"~* @-#&1~$>", "~* @-#&1~$>*R"},    // 8th bit asked for, window of 30
      {"~* @-#Y7~.?*R", "~* @-#Y1~.?*R"},  // an unknown check type
  };
  for (const Case& c : cases) {
    kermit_take_params(u8(c.offer), static_cast<int>(c.offer.size()));
    uint8_t buf[13];
    int n = kermit_put_params(buf, true);
    EXPECT_EQ(c.answer, std::string(reinterpret_cast<char*>(buf), n)) << c.offer;
  }
}

// Data fields with the prefixes agreed.
TEST_F(KermitExtendedTest, EncoderPrefixesRunsEighthBitsAndControls) {
  KermitLink& k = kermit_link;
  k.their_maxl = 94;
  struct Case {
    const char* what;
    uint8_t rept, bin;
    int16_t light;
    std::string file, field;
  } cases[] = {
      {"a run", '~', 0, 0, "aaaaa", "~%a"},
      {"a pair stays", '~', 0, 0, "aab", "aab"},
      {"a run of controls", '~', 0, 0, std::string(6, '\x01'), "~&#A"},
      {"94 and the rest", '~', 0, 0, std::string(100, 'x'), "~~x~&x"},
      {"the prefixes as data", '~', '&', 0, "~&#", "#~#&##"},
      {"8th bit", 0, '&', 0, "\xC1\x81\xA6", "&A&#A&#&"},
      {"light quoting", 0, 0, 1, "\x02\x01\x0D\x1B\x93\x80", "\x02#A#M\x1B#\xD3#\xC0"},
  };
  for (const Case& c : cases) {
    k.rept = c.rept;
    k.bin_quote = c.bin;
    k.light_quoting = c.light;
    drive.write("RUN.BIN", c.file);
    ASSERT_EQ(0, kermit_open_read("A:RUN.BIN"));
    uint8_t buf[KERMIT_BUF_SIZE];
    int n = kermit_fill_data(buf);
    EXPECT_EQ(c.field, std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0)) << c.what;
    kermit_close_file();
    // And back.
    ASSERT_EQ(0, kermit_create_write_exact("A:BACK.BIN"));
    ASSERT_EQ(0, kermit_store_data(buf, n));
    ASSERT_EQ(0, kermit_close_file());
    EXPECT_EQ(c.file, drive.read("BACK.BIN")) << c.what;
    std::remove((drive.path + "/BACK.BIN").c_str());
  }
}

// Windows of 5 packets, type-1 checks, no long packets or repeats.
const std::string WINDOW_PARAMS = "~* @-#N1 $%";

std::string trace_of(const std::vector<KPacket>& seen) {
  std::string t;
  for (const KPacket& p : seen) t += std::string(1, p.type) + std::to_string(p.seq) + " ";
  return t;
}

// The program receives through a window: a packet lost on the way comes
// after the ones behind it, which are kept and stored in their turn.
TEST_F(KermitExtendedTest, ReceiverWindowKeepsPacketsAheadOfALoss) {
  PacketWatcher peer;
  peer.install(*s);
  auto D = [](int seq, const char* data) { return kpacket('D', seq, data); };
  peer.answer = [&](const KPacket& k) -> std::string {
    std::string key = std::string(1, k.type) + std::to_string(k.seq);
    if (key == "Y0") return kpacket('F', 1, "WIN.BIN");
    if (key == "Y1") return D(2, "aa") + D(4, "cc") + D(5, "dd");  // 3 is lost
    if (key == "N3") return D(3, "bb");
    if (key == "Y3") return D(2, "aa") + kpacket('Z', 6, "");  // 2 again: its ACK was lost
    if (key == "Y6") return kpacket('B', 7, "");
    return "";
  };
  s->remote = kpacket('S', 0, WINDOW_PARAMS);
  kermit_receive_command();
  EXPECT_EQ("Y0 Y1 Y2 Y4 N3 Y5 Y3 Y2 Y6 Y7 ", trace_of(peer.seen));
  EXPECT_EQ("aabbccdd", drive.read("WIN.BIN"));
  EXPECT_TRUE(shown("Kermit: done."));
}

// The end of file may come ahead of a lost packet too.
TEST_F(KermitExtendedTest, ReceiverWindowKeepsAnEndOfFileAhead) {
  PacketWatcher peer;
  peer.install(*s);
  peer.answer = [&](const KPacket& k) -> std::string {
    std::string key = std::string(1, k.type) + std::to_string(k.seq);
    if (key == "Y0") return kpacket('F', 1, "END.BIN");
    if (key == "Y1") return kpacket('D', 2, "aa") + kpacket('Z', 4, "");  // 3 is lost
    if (key == "N3") return kpacket('D', 3, "bb");
    if (key == "Y3") return kpacket('B', 5, "");
    return "";
  };
  s->remote = kpacket('S', 0, WINDOW_PARAMS);
  kermit_receive_command();
  EXPECT_EQ("Y0 Y1 Y2 Y4 N3 Y3 Y5 ", trace_of(peer.seen));
  EXPECT_EQ("aabb", drive.read("END.BIN"));
  EXPECT_TRUE(shown("Kermit: done."));
}

// A receiving remote with a window: it keeps what comes in order, asks
// again for what it missed, and the test decides which packet or which
// answer is lost.
struct WindowReceiver : PacketWatcher {
  std::string file;
  int expected = -1;                 // the next data packet in order
  std::map<int, std::string> ahead;  // data that came before its turn
  // Given each packet and the how-many-th time it came: "lost" (never
  // arrived), "unanswered" (its ACK lost), another answer, or "" to
  // answer normally.
  std::function<std::string(int number, int arrival)> lose;
  std::map<std::string, int> arrivals;  // per type and number counted on from the first
  int top = -1;                         // the highest number so counted
  void start(Scripted& s) {
    install(s);
    answer = [this](const KPacket& k) -> std::string {
      // Numbers past the wrap count on: 0 after 63 is 64.
      int n = k.seq;
      if (top >= 0) {
        int back = (top - k.seq) & 63;
        n = back < 32 ? top - back : top + ((k.seq - top) & 63);
      }
      if (n > top) top = n;
      std::string key = std::string(1, k.type) + std::to_string(n);
      int arrival = ++arrivals[key];
      std::string instead = lose && k.type == 'D' ? lose(n, arrival) : "";
      if (instead == "lost") return "";
      if (k.type == 'S') return kpacket('Y', 0, WINDOW_PARAMS);
      if (k.type == 'F') expected = (k.seq + 1) & 63;
      if (instead == "unanswered") instead = "-";
      if (k.type == 'D') {
        if (((k.seq - expected) & 63) < 32) ahead[k.seq] = kdecode(k.data);
        while (ahead.count(expected)) {
          file += ahead[expected];
          ahead.erase(expected);
          expected = (expected + 1) & 63;
        }
      }
      if (instead == "-") return "";
      if (!instead.empty()) return instead;
      return kpacket('Y', k.seq, "");
    };
  }
};

TEST_F(KermitExtendedTest, SenderWindowSendsAgainOnlyWhatWasLost) {
  std::string content;
  for (int i = 0; i < 6000; i++) content += static_cast<char>((i * 7919) >> 3);
  struct Case {
    const char* what;
    std::function<std::string(int, int)> lose;
    std::vector<std::string> twice;  // the packets sent a second time
  } cases[] = {
      {"a packet lost in the middle of the window",
       [](int number, int n) -> std::string {
         if (number == 4 && n == 1) return "lost";
         if (number == 5 && n == 1) return kpacket('Y', 5, "") + kpacket('N', 4, "");
         return "";
       },
       {"D4"}},
      {"an ACK lost",
       [](int number, int n) -> std::string { return number == 3 && n == 1 ? "unanswered" : ""; },
       {"D3"}},
      {"at the sequence wrap",
       [](int number, int n) -> std::string {
         if (number == 63 && n == 1) return "lost";
         if (number == 64 && n == 1) return kpacket('Y', 0, "") + kpacket('N', 63, "");
         if (number == 65 && n == 1) return "unanswered";
         return "";
       },
       {"D63", "D65"}},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    drive.write("W.BIN", content);
    WindowReceiver peer;
    peer.lose = c.lose;
    peer.start(*s);
    s->keys = "A:W.BIN\r";
    next_match_new_search = 1;
    kermit_send_command();
    EXPECT_TRUE(shown("Kermit: done.")) << c.what;
    EXPECT_TRUE(peer.file == content) << c.what << ": " << peer.file.size() << " bytes";
    std::vector<std::string> twice;
    for (const auto& [key, n] : peer.arrivals)
      if (key[0] == 'D' && n > 1) twice.push_back(key);
    std::sort(twice.begin(), twice.end());
    std::vector<std::string> expected = c.twice;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, twice) << c.what << ": " << trace_of(peer.seen);
  }
}

// Attributes: the length gives the share shown; a file that would not
// fit on the disk is refused, and the remote's discard leaves nothing.
TEST_F(KermitExtendedTest, ReceivedAttributesShowTheShareOrRefuseTheFile) {
  const std::string params = "~* @-#N1 (";  // attributes only
  struct Case {
    const char* what;
    std::string length;
    bool refused;
  } cases[] = {{"fits", "200", false}, {"too big", "999999999999999", true}};
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    std::remove((drive.path + "/ATTR.BIN").c_str());
    std::string attributes = std::string("1") + kchar(static_cast<int>(c.length.size())) + c.length;
    std::vector<std::string> replies = {kpacket('F', 1, "ATTR.BIN"), kpacket('A', 2, attributes)};
    if (c.refused) {
      replies.push_back(kpacket('Z', 3, "D"));
      replies.push_back(kpacket('B', 4, ""));
    } else {
      for (int i = 0; i < 4; i++) replies.push_back(kpacket('D', 3 + i, std::string(50, static_cast<char>('a' + i))));
      replies.push_back(kpacket('Z', 7, ""));
      replies.push_back(kpacket('B', 8, ""));
    }
    ReplyScript peer;
    peer.replies = replies;
    peer.start(*s, kpacket('S', 0, params));
    kermit_receive_command();
    EXPECT_TRUE(shown("Kermit: done.")) << c.what;
    ASSERT_GE(peer.seen.size(), 3u) << c.what;
    EXPECT_EQ('Y', peer.seen[2].type) << c.what;
    if (c.refused) {
      EXPECT_EQ("N1", peer.seen[2].data) << c.what;
      EXPECT_TRUE(shown("Kermit: ATTR.BIN would not fit: 999999999999999 bytes")) << s->screen;
      EXPECT_FALSE(drive.exists("ATTR.BIN")) << c.what;
      EXPECT_FALSE(drive.exists("ATTR.BIN.part")) << c.what;
    } else {
      EXPECT_EQ("", peer.seen[2].data) << c.what;
      EXPECT_TRUE(shown("Retries 0  50%\r")) << c.what;
      EXPECT_TRUE(shown("Retries 0  100%\r")) << c.what;
      EXPECT_EQ(std::string(50, 'a') + std::string(50, 'b') + std::string(50, 'c') + std::string(50, 'd'),
                drive.read("ATTR.BIN"));
    }
  }
}

// The sender's attributes: '!' the length in K, '1' the exact length,
// '#' the date; a refusal skips the file with Z D.
TEST_F(KermitExtendedTest, SentAttributesAndARefusal) {
  drive.write("A.BIN", std::string(3000, 'z'));
  for (bool refuse : {false, true}) {
    install_scripted();
    s = &scripted();
    ReceivingPeer peer;
    peer.params = "~* @-#N1 (";
    peer.override_reply = [&](int, const KPacket& k, std::string& reply) {
      if (k.type != 'A' || !refuse) return false;
      reply = kpacket('Y', k.seq, "N1");
      return true;
    };
    peer.start(*s);
    s->keys = "A:A.BIN\r";
    next_match_new_search = 1;
    kermit_send_command();
    EXPECT_TRUE(shown("Kermit: done.")) << refuse;
    ASSERT_GE(peer.seen.size(), 4u);
    EXPECT_EQ('A', peer.seen[2].type);
    // "!", one digit, "3"; "1", four digits, "3000"; "#", 17 characters of
    // "yyyymmdd hh:mm:ss".
    const std::string& a = peer.seen[2].data;
    EXPECT_EQ("!!31$3000#1", a.substr(0, 11));
    ASSERT_EQ(28u, a.size()) << a;
    EXPECT_EQ(' ', a[19]) << a;
    EXPECT_EQ(':', a[22]) << a;
    EXPECT_EQ(':', a[25]) << a;
    if (refuse) {
      EXPECT_EQ('Z', peer.seen[3].type);
      EXPECT_EQ("D", peer.seen[3].data);
      EXPECT_TRUE(shown("Kermit: A.BIN refused by the remote"));
    } else {
      EXPECT_EQ('D', peer.seen[3].type);
    }
  }
}

}  // namespace
