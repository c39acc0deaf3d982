// The sender's command and state machine against a scripted receiving
// remote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/devices.h"
#include "ombrel/filemgr/next_match.h"
#include "ombrel/kermit/kermit.h"
#include "platform/platform.h"
#include "tests/ombrel/kermit/kermit_peer.h"
#include "tests/support/scripted.h"

namespace {

// The bytes 0 to 255 in order, repeated; the counter is an int because an 8-bit one could not
// reach the end value 256.
std::string all_bytes(int repeat = 1) {
  std::string s;
  for (int r = 0; r < repeat; r++)
    for (int b = 0; b < 256; b++) s += static_cast<char>(b);
  return s;
}

// Each test talks to the command through two objects: s holds the keys, screen and line of the
// scripted devices, and peer answers the packets and keeps what it saw. Tests that loop over cases
// install new devices, so they must point s at them again before they set keys or call send.
struct KermitSendTest : ::testing::Test {
  Scripted* s = nullptr;
  TempDrive drive;
  ReceivingPeer peer;
  void SetUp() override {
    s = &install_scripted();
    kermit_reset_link();
    // The sender finds its files through the file manager's search.
    drive.write("PROBE", "");
    char pattern[KERMIT_PATH_SIZE + 20] = "A:PROBE";
    char name[13];
    int32_t size;
    // Set before the call so that the probe starts its own search, and again after it so that the
    // command under test does not carry on from the probe's.
    next_match_new_search = 1;
    bool found = next_match(pattern, name, &size) == 1;
    next_match_new_search = 1;
    // Removed before the assertion, which leaves SetUp at once when it fails. A PROBE left behind
    // would also match the "A:*.*" that a later test sends.
    std::filesystem::remove(drive.path + "/PROBE");
    ASSERT_TRUE(found) << "the wildcard iterator finds no file";
  }
  void TearDown() override {
    // A failed test may leave the link's file open, so it is closed here while the scripted
    // devices are still installed.
    kermit_close_file();
    uninstall_scripted();
  }
  // Types the path and runs the command against the peer.
  void send(const std::string& typed) {
    // The path and its CR go in front of the keys a test has already set. With keys at "q", the
    // command reads "A:F.TXT", CR, and then finds q waiting when the transfer begins.
    s->keys = typed + "\r" + s->keys;
    peer.start(*s);
    kermit_send_command();
  }
  bool shown(const std::string& text) const { return s->screen.find(text) != std::string::npos; }
  std::string trace() const {
    std::string t;
    for (const KPacket& p : peer.seen) t += std::string(1, p.type) + std::to_string(p.seq) + " ";
    return t;
  }
  // The type letters alone, for tests where the count and order of packets matter but not their
  // numbers.
  std::string types() const {
    std::string t;
    for (const KPacket& p : peer.seen) t += p.type;
    return t;
  }
};

TEST_F(KermitSendTest, FilesGoOutWhole) {
  struct Case {
    const char* what;
    std::vector<KFile> on_disk;  // in directory SUBJ
    std::string typed;
    std::vector<KFile> expected;  // in any order
  } cases[] = {
      {"one file",
       {{"ONE.TXT", "line one\r\nline two\r\n"}},
       "A:SUBJ\\ONE.TXT",
       {{"ONE.TXT", "line one\r\nline two\r\n"}}},
      {"all byte values", {{"ALL.BIN", all_bytes(4)}}, "A:SUBJ\\ALL.BIN", {{"ALL.BIN", all_bytes(4)}}},
      {"empty file", {{"EMPTY", ""}}, "A:SUBJ\\EMPTY", {{"EMPTY", ""}}},
      {"wildcard",
       {{"A.TXT", "first"}, {"B.TXT", std::string(500, 'b')}, {"C.BIN", "not this"}},
       "A:SUBJ\\?.TXT",
       {{"A.TXT", "first"}, {"B.TXT", std::string(500, 'b')}}},
      {"directory name", {{"X", "x"}, {"Y", "yy"}}, "A:SUBJ", {{"X", "x"}, {"Y", "yy"}}},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    // A new peer forgets the names, files and packets of the case before, along with any reply
    // override.
    peer = ReceivingPeer();
    // Files left from an earlier case would be sent too when the whole directory is named, so SUBJ
    // starts out empty.
    std::filesystem::remove_all(drive.path + "/SUBJ");
    std::filesystem::create_directory(drive.path + "/SUBJ");
    for (const KFile& f : c.on_disk) drive.write("SUBJ/" + f.name, f.content);
    send(c.typed);
    std::vector<std::pair<std::string, std::string>> got, expected;
    // Names and contents are parallel lists in the peer: entry i of both belongs to the same file.
    for (size_t i = 0; i < peer.names.size(); i++) got.emplace_back(peer.names[i], peer.files[i]);
    for (const KFile& f : c.expected) expected.emplace_back(f.name, f.content);
    // The search may find the files in any order, so what arrived is sorted by name. The expected
    // list is not sorted here, which means a case must write its files in name order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got) << c.what;
    EXPECT_TRUE(shown("Kermit: done.\r\n")) << c.what << "\n" << s->screen;
    for (const KFile& f : c.expected) {
      // The match starts at " as " to leave out the source path, which differs from the typed text
      // for wildcards and directories.
      EXPECT_TRUE(shown(" as " + f.name + "  (" + std::to_string(f.content.size()) + " bytes)\r\n")) << c.what;
    }
    // One send-init and one break around all the files.
    std::string t = types();
    EXPECT_EQ('S', t.front()) << c.what;
    EXPECT_EQ("B", t.substr(t.size() - 1)) << c.what;
    EXPECT_EQ(1, std::count(t.begin(), t.end(), 'S')) << c.what;
    EXPECT_EQ(static_cast<long>(c.expected.size()), std::count(t.begin(), t.end(), 'F')) << c.what;
    EXPECT_EQ(0, kermit_link.file);
  }
}

// The 100 bytes split into 86 in D2 and the other 14 in D3, so Z takes number 4 and B number 5.
TEST_F(KermitSendTest, PacketsFollowTheProtocol) {
  drive.write("F.TXT", std::string(100, 'f'));
  send("A:F.TXT");
  EXPECT_EQ("S0 F1 D2 D3 Z4 B5 ", trace());
  // The offer: 8th bit on request, CRC, '~' repeats, long packets,
  // windows and attributes, 31 packets, 1000 bytes; a basic answer keeps
  // the basic protocol.
  EXPECT_EQ("~* @-#Y3~.?*R", peer.seen[0].data);
  EXPECT_EQ(std::string(86, 'f'), peer.seen[2].data);
  EXPECT_TRUE(shown("Kermit: Sending A:F.TXT as F.TXT  (100 bytes)\r\n"));
  // The sender's progress line has a space after the tab, the receiver's has none.
  EXPECT_TRUE(shown("Packet 0\t Retries 0\r"));
  EXPECT_TRUE(shown("Packet 1\t Retries 0\r"));
  EXPECT_EQ(0, kermit_link.file);
}

// --kermit=basic: the six basic fields only.
TEST_F(KermitSendTest, BasicOptionOffersTheSixFields) {
  kermit_basic_option = true;
  drive.write("F.TXT", "f");
  send("A:F.TXT");
  // The option is global and would reach later tests, so it is cleared before the first assertion
  // that can end this one.
  kermit_basic_option = false;
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ("~* @-#", peer.seen[0].data);
  EXPECT_TRUE(shown("Kermit: done."));
}

TEST_F(KermitSendTest, EmptyFileGoesFromHeaderToEndOfFile) {
  drive.write("NONE", "");
  send("A:NONE");
  EXPECT_EQ("SFZB", types());
}

// How each reply to the first data packet is taken.
TEST_F(KermitSendTest, RepliesToADataPacket) {
  // A NAK of packet 3 means the remote already has 2, so the sender moves on. An ACK numbered 1
  // belongs to the header and proves nothing about D2. In an ACK without data the check is at
  // index 4, after SOH, length, number and type, and that is the byte the bad-check case
  // overwrites.
  struct Case {
    const char* what;
    std::string reply;  // to D2
    std::string expected_trace;
    bool done;
  } cases[] = {
      {"NAK of the next packet acknowledges", kpacket('N', 3, ""), "S0 F1 D2 D3 Z4 B5 ", true},
      {"NAK of this packet sends it again", kpacket('N', 2, ""), "S0 F1 D2 D2 D3 Z4 B5 ", true},
      {"stale ACK sends it again", kpacket('Y', 1, ""), "S0 F1 D2 D2 D3 Z4 B5 ", true},
      {"bad check sends it again", kpacket('Y', 2, "").replace(4, 1, "!"), "S0 F1 D2 D2 D3 Z4 B5 ", true},
      {"silence sends it again", "", "S0 F1 D2 D2 D3 Z4 B5 ", true},
      {"unexpected type aborts", kpacket('D', 2, "what"), "S0 F1 D2 ", false},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    peer = ReceivingPeer();
    drive.write("F.TXT", std::string(100, 'f'));
    peer.override_reply = [&](int n, const KPacket&, std::string& reply) {
      // n counts packets from 0, so 2 is the first D2. Its repeat has n equal to 3 and gets the
      // peer's normal answer, which lets the transfer recover.
      if (n != 2) return false;
      reply = c.reply;
      return true;
    };
    send("A:F.TXT");
    EXPECT_EQ(c.expected_trace, trace()) << c.what;
    EXPECT_EQ(c.done, shown("Kermit: done.\r\n")) << c.what;
    EXPECT_EQ(!c.done, shown("Kermit: Send failed.\r\n")) << c.what;
    if (c.done) {
      ASSERT_EQ(1u, peer.files.size()) << c.what;
      // Exactly 100 bytes shows that a packet sent twice was not stored twice.
      EXPECT_EQ(std::string(100, 'f'), peer.files[0]) << c.what;
    }
    EXPECT_EQ(0, kermit_link.file) << c.what;
  }
}

TEST_F(KermitSendTest, SendInitIsOfferedElevenTimesAtMost) {
  drive.write("F.TXT", "f");
  peer.override_reply = [](int n, const KPacket&, std::string& reply) {
    // Even n gets silence and odd n a NAK, six and five times over the eleven offers, so both
    // kinds of failure use up the same retry count.
    reply = n % 2 ? kpacket('N', 1, "") : "";  // a NAK of the next number is no ACK here
    return true;
  };
  send("A:F.TXT");
  EXPECT_EQ("SSSSSSSSSSS", types());
  EXPECT_TRUE(shown("Kermit: Send failed.\r\n"));
  EXPECT_EQ(0, kermit_link.file);
}

TEST_F(KermitSendTest, RemoteErrorIsShown) {
  drive.write("F.TXT", std::string(300, 'f'));
  peer.override_reply = [](int n, const KPacket& p, std::string& reply) {
    // Packet 3 is the second data packet. At 86 bytes each the 300 bytes need four, so the error
    // comes in mid-file and nothing may follow it, not even a B.
    if (n != 3) return false;
    reply = kpacket('E', p.seq, "Disk quota exceeded");
    return true;
  };
  send("A:F.TXT");
  EXPECT_TRUE(shown("Kermit aborting with this error from remote host:\r\nDisk quota exceeded\r\n"));
  EXPECT_TRUE(shown("Kermit: Send failed.\r\n"));
  EXPECT_EQ("SFDD", types());
  EXPECT_EQ(0, kermit_link.file);
}

TEST_F(KermitSendTest, KeyStopsOnlyTheSendInit) {
  drive.write("F.TXT", "f");
  s->keys = "q";
  send("A:F.TXT");
  EXPECT_TRUE(peer.seen.empty());
  EXPECT_TRUE(shown("Kermit: Send failed.\r\n"));
  EXPECT_EQ("q", s->keys) << "the key is left for the terminal loop";

  install_scripted();
  s = &scripted();
  peer = ReceivingPeer();
  // The key is pressed while the send-init is being answered, too late to stop that wait.
  // Returning false leaves the peer's usual reply in place.
  peer.override_reply = [this](int n, const KPacket&, std::string&) {
    if (n == 0) s->keys = "q";
    return false;
  };
  send("A:F.TXT");
  EXPECT_TRUE(shown("Kermit: done.\r\n"));
  EXPECT_EQ("", s->keys) << "a key past the send-init is taken and dropped";
}

// The remote's end of line, quote and padding from its ACK of the
// send-init, with CR and '#' for a 0.
TEST_F(KermitSendTest, RemoteParametersShapeThePackets) {
  // The six fields are packet length, time-out, pad count, pad character, end of line and quote.
  // Numbers are sent with 32 added: '"' is 34, so 2 pads, and '-' is 45, so 13, a CR. The pad
  // character has bit 64 flipped instead: 'J' is 74, which gives 10, a LF. The first case is built
  // from a character list because its last field is a NUL, which would end a string literal.
  struct Case {
    std::string params;
    char eol, quote;
    int pads;
  } cases[] = {
      {std::string{'~', '%', ' ', '@', ' ', '\0'}, '\r', '#', 0},
      {std::string{'~', '%', ' ', '@', kchar(10), '&'}, '\n', '&', 0},
      {std::string{'~', '%', '"', 'J', '-', '#'}, '\r', '#', 2},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    // The values agreed with one remote stay in the link, so each case starts from a reset one.
    kermit_reset_link();
    peer = ReceivingPeer();
    peer.params = c.params;
    drive.write("Q.BIN", "\r#&");
    send("A:Q.BIN");
    EXPECT_TRUE(shown("Kermit: done.")) << c.eol;
    // Where each packet starts: its SOH, found by the lengths.
    const std::string& sent = s->sent;
    std::vector<size_t> at;
    // The length character less 32 counts the bytes after it. For '#', 35, that is 3: number, type
    // and check. The step then lands on the check at i + 4, and the search resumes behind it,
    // never inside a packet.
    for (size_t i = sent.find('\x01'); i != std::string::npos; i = sent.find('\x01', i + 1)) {
      at.push_back(i);
      i += 1 + static_cast<uint8_t>(sent[i + 1]) - 32;
    }
    ASSERT_GE(at.size(), 3u);
    // The send-init at index 0 goes out before the remote's parameters are known, so the header
    // and first data packet are the ones examined.
    size_t f = at[1], d = at[2];
    EXPECT_EQ(std::string(c.pads, '\n'), sent.substr(f - c.pads, c.pads));
    // The end of line follows the check. For the name "Q.BIN" the length is 5 + 3 = 8, which puts
    // it at f + 10.
    EXPECT_EQ(c.eol, sent[f + 2 + static_cast<uint8_t>(sent[f + 1]) - 32]);
    // CR is 13 and is sent as the quote and 'M', 13 + 64 = 77. The quote character itself is
    // doubled, and the other of '#' and '&' goes out plain.
    std::string expected = c.quote == '#' ? "#M##&" : "&M#&&";
    EXPECT_EQ(expected, sent.substr(d + 4, expected.size())) << c.quote;
  }
}

TEST_F(KermitSendTest, NothingToSend) {
  struct Case {
    std::string typed, shown;
  } cases[] = {
      {"", "\r\n(Back in Terminal Mode)\r\n"},
      {"A:NOSUCH.*", ""},
      {"A:" + std::string(300, 'n'), ""},  // cut at the field, matches nothing
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    peer = ReceivingPeer();
    send(c.typed);
    EXPECT_TRUE(s->sent.empty()) << c.typed;
    EXPECT_TRUE(shown("\r\nKERMIT:\tFile to send ==> ")) << c.typed;
    // The match is case-sensitive: the prompt's "KERMIT:" does not count, only the transfer's own
    // messages do.
    EXPECT_FALSE(shown("Kermit:")) << c.typed;
    if (!c.shown.empty()) {
      EXPECT_TRUE(shown(c.shown)) << c.typed;
    }
    // Strictly less, to leave room for the closing NUL; the 302 characters typed in the last case
    // test this.
    EXPECT_LT(strlen(kermit_link.path), static_cast<size_t>(KERMIT_PATH_SIZE));
  }
}

// A directory met inside a directory cannot be sent: the transfer stops
// there.
TEST_F(KermitSendTest, SubdirectoryEntryAbortsTheSend) {
  // INNER is the only entry in TOP, so the failure cannot be due to another file. The remote is
  // told with an E packet.
  std::filesystem::create_directories(drive.path + "/TOP/INNER");
  send("A:TOP");
  EXPECT_TRUE(shown("Kermit: Cannot open file A:TOP\\INNER\r\n")) << s->screen;
  EXPECT_TRUE(shown("Kermit: Send failed.\r\n"));
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ('E', peer.seen.back().type);
}

// Both names are too long for the 8.3 form, so a short alias in the header would show. The length
// field holds at most 94, and number, type and check take 3 of it, leaving 91 for the name.
// Cutting the name in the header must not affect which file is opened, hence the check of the
// content.
TEST_F(KermitSendTest, HostNameGoesOutWhole) {
  struct Case {
    std::string host, header;
  } cases[] = {
      {"a-rather-long-name.tar.gz", "a-rather-long-name.tar.gz"},
      {std::string(120, 'L'), std::string(91, 'L')},  // as much as a packet holds
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    peer = ReceivingPeer();
    drive.write(c.host, "long");
    send("A:*.*");
    ASSERT_EQ(1u, peer.names.size()) << c.host;
    EXPECT_EQ(c.header, peer.names[0]);
    EXPECT_EQ("long", peer.files[0]);
    // The pattern "A:*.*" takes in the whole drive, so this file must be gone before the next case
    // expects exactly one.
    std::filesystem::remove(drive.path + "/" + c.host);
  }
}

TEST_F(KermitSendTest, ReadErrorIsReportedAndAborts) {
  // Reading this file's first bytes fails on the host.
  ASSERT_EQ(0, symlink("/proc/self/mem", (drive.path + "/MEM").c_str()));
  send("A:MEM");
  EXPECT_TRUE(shown("Kermit: Cannot read file A:MEM\r\n")) << s->screen;
  EXPECT_TRUE(shown("Kermit: Send failed.\r\n"));
  EXPECT_FALSE(shown("done."));
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ('E', peer.seen.back().type);
  EXPECT_EQ(0, kermit_link.file);
}

}  // namespace
