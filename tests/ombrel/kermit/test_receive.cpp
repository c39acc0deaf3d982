// The receiver's state machine against a scripted sending remote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "ombrel/kermit/kermit.h"
#include "platform/dos.h"
#include "tests/ombrel/kermit/kermit_peer.h"
#include "tests/support/scripted.h"

namespace {

std::string all_bytes(int repeat = 1) {
  std::string s;
  for (int r = 0; r < repeat; r++)
    for (int b = 0; b < 256; b++) s += static_cast<char>(b);
  return s;
}

struct KermitReceiveTest : ::testing::Test {
  Scripted* s = nullptr;
  TempDrive drive;
  void SetUp() override {
    s = &install_scripted();
    kermit_reset_link();
  }
  void TearDown() override {
    kermit_close_file();
    uninstall_scripted();
  }
  bool shown(const std::string& text) const { return s->screen.find(text) != std::string::npos; }
  // The packets the receiver sent, as type letters and sequence numbers.
  static std::string trace(const std::vector<KPacket>& seen) {
    std::string t;
    for (const KPacket& p : seen) t += std::string(1, p.type) + std::to_string(p.seq) + " ";
    return t;
  }
};

TEST_F(KermitReceiveTest, FilesArriveWhole) {
  struct Case {
    const char* what;
    std::vector<KFile> files;
  } cases[] = {
      {"one file", {{"HELLO.TXT", "Hello, world.\r\nSecond line\r\n"}}},
      {"two files", {{"ONE.BIN", all_bytes(3)}, {"TWO.TXT", std::string(1000, 'x')}}},
      {"empty file", {{"EMPTY", ""}}},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    SendingPeer peer;
    for (const std::string& p : ksend_packets(c.files)) peer.queue.push_back(p);
    peer.start(*s);
    kermit_receive_command();
    for (const KFile& f : c.files) {
      EXPECT_EQ(f.content, drive.read(f.name)) << c.what << ": " << f.name;
      EXPECT_TRUE(shown("Kermit: Receiving " + f.name + " as " + f.name + "\r\n")) << c.what;
    }
    EXPECT_TRUE(shown("Kermit: done.\r\n")) << c.what << "\n" << s->screen;
    // The send-init is answered with this side's six fields.
    ASSERT_FALSE(peer.seen.empty());
    EXPECT_EQ('Y', peer.seen[0].type);
    EXPECT_EQ("~* @-#", peer.seen[0].data);
    for (const KPacket& p : peer.seen) EXPECT_EQ('Y', p.type) << c.what << ": " << trace(peer.seen);
    EXPECT_EQ(0, kermit_link.file);
  }
}

// A signal in the middle of a file: what arrived, still in the file
// buffer, reaches the disk and the file is closed.
TEST_F(KermitReceiveTest, AForcedEndKeepsWhatArrived) {
  std::string content(1000, 'k');
  std::vector<std::string> packets = ksend_packets({{"PART.TXT", content}});
  packets.resize(packets.size() - 2);  // the sender falls silent before Z and B
  SendingPeer peer;
  for (const std::string& p : packets) peer.queue.push_back(p);
  peer.start(*s);
  bool saved = false;
  std::string on_disk;
  s->on_wait = [&](Scripted& sc, long) {
    if (saved || peer.seen.size() < packets.size() || !sc.remote.empty()) return;
    forced_exit_save();
    saved = true;
    on_disk = drive.read("PART.TXT.part");
    sc.line_gone = true;
  };
  kermit_receive_command();
  ASSERT_TRUE(saved);
  EXPECT_EQ(on_disk, content);
  EXPECT_FALSE(drive.exists("PART.TXT"));
  EXPECT_EQ(0, kermit_link.file);
}

TEST_F(KermitReceiveTest, ProgressLineCountsPackets) {
  SendingPeer peer;
  for (const std::string& p : ksend_packets({{"A.TXT", "abc"}})) peer.queue.push_back(p);
  peer.start(*s);
  kermit_receive_command();
  EXPECT_TRUE(shown("Packet 0\tRetries 0\r"));
  EXPECT_TRUE(shown("Packet 1\tRetries 0\r"));
  EXPECT_FALSE(shown("Packet 1\t Retries"));
}

// Nothing arrives: a NAK after each time-out, then the give-up after
// eleven of them.
TEST_F(KermitReceiveTest, SilentRemoteGetsElevenNaks) {
  kermit_receive_command();
  std::vector<KPacket> sent = kparse(s->sent);
  ASSERT_EQ(11u, sent.size());
  for (const KPacket& p : sent) {
    EXPECT_EQ('N', p.type);
    EXPECT_EQ(0, p.seq);
  }
  EXPECT_TRUE(shown("Retries 10\r"));
  EXPECT_TRUE(shown("Kermit: Receive failed.\r\n"));
  EXPECT_EQ(11LL * KERMIT_READ_POLLS * NUL_US, s->waited_us);
}

// The remote repeats what it sent when an answer is lost; the receiver
// answers again and stores nothing twice.
TEST_F(KermitReceiveTest, RepeatedPacketsAreAnsweredAgain) {
  std::string params = kparams();
  struct Case {
    const char* what;
    std::string first;
    std::vector<std::string> replies;
    std::string expected_trace;
    size_t repeat;              // the answer to the repeat (or to the S)
    std::string expected_data;  // and its data field
  } cases[] = {
      {"send-init numbered 5",
       kpacket('S', 5, params),
       {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('B', 4, "")},
       "Y0 Y1 Y2 Y3 Y4 ",
       0,
       "~* @-#"},
      {"send-init again in F",
       kpacket('S', 0, params),
       {kpacket('S', 0, params), kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('B', 4, "")},
       "Y0 Y0 Y1 Y2 Y3 Y4 ",
       1,
       "~* @-#"},
      {"data packet again",
       kpacket('S', 0, params),
       {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('B', 4, "")},
       "Y0 Y1 Y2 Y2 Y3 Y4 ",
       3,
       ""},
      {"file header again",
       kpacket('S', 0, params),
       {kpacket('F', 1, "X"), kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('B', 4, "")},
       "Y0 Y1 Y1 Y2 Y3 Y4 ",
       2,
       ""},
      {"end of file again",
       kpacket('S', 0, params),
       {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('Z', 3, ""), kpacket('B', 4, "")},
       "Y0 Y1 Y2 Y3 Y3 Y4 ",
       4,
       ""},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    ReplyScript peer;
    peer.replies = c.replies;
    peer.start(*s, c.first);
    kermit_receive_command();
    EXPECT_EQ(c.expected_trace, trace(peer.seen)) << c.what;
    EXPECT_EQ("ab", drive.read("X")) << c.what;
    EXPECT_TRUE(shown("Kermit: done.")) << c.what;
    ASSERT_GT(peer.seen.size(), c.repeat);
    EXPECT_EQ(c.expected_data, peer.seen[c.repeat].data) << c.what;
  }
}

TEST_F(KermitReceiveTest, BadChecksAreNakedAndTheTransferGoesOn) {
  std::string bad = kpacket('D', 2, "ab");
  bad[bad.size() - 2] ^= 1;
  ReplyScript peer;
  peer.replies = {kpacket('F', 1, "X"), bad, kpacket('D', 2, "ab"), kpacket('Z', 3, ""), kpacket('B', 4, "")};
  peer.start(*s, kpacket('S', 0, kparams()));
  kermit_receive_command();
  EXPECT_EQ("Y0 Y1 N2 Y2 Y3 Y4 ", trace(peer.seen));
  EXPECT_EQ("ab", drive.read("X"));
  EXPECT_TRUE(shown("Kermit: done."));
}

// What the receiver cannot make sense of ends the transfer; the file in
// progress keeps what arrived.
TEST_F(KermitReceiveTest, UnexpectedPacketsAbort) {
  std::string params = kparams();
  struct Case {
    const char* what;
    std::vector<std::string> replies;
  } cases[] = {
      {"data numbered ahead", {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('D', 5, "cd")}},
      {"file header numbered wrong", {kpacket('F', 3, "X")}},
      {"break numbered wrong", {kpacket('B', 2, "")}},
      {"end of file numbered wrong", {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Z', 9, "")}},
      {"a type of no meaning here", {kpacket('F', 1, "X"), kpacket('D', 2, "ab"), kpacket('Y', 3, "")}},
      {"send-init in F numbered wrong", {kpacket('S', 7, params)}},
  };
  const std::string old = "old contents, longer than what arrives";
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    drive.write("X", old);
    std::filesystem::remove(drive.path + "/X.part");
    ReplyScript peer;
    peer.replies = c.replies;
    peer.start(*s, kpacket('S', 0, params));
    kermit_receive_command();
    EXPECT_TRUE(shown("Kermit: Receive failed.\r\n")) << c.what;
    EXPECT_FALSE(shown("done.")) << c.what;
    EXPECT_EQ(0, kermit_link.file) << c.what;
    // The old file stays as it was; what arrived is kept beside it.
    EXPECT_EQ(old, drive.read("X")) << c.what;
    if (shown("Receiving X")) {
      EXPECT_EQ("ab", drive.read("X.part")) << c.what;
      EXPECT_TRUE(shown("Kermit: Partial file kept as X.part\r\n")) << c.what;
    }
  }
}

TEST_F(KermitReceiveTest, ErrorPacketTextIsShownInEveryState) {
  std::string error = kpacket('E', 0, "Disk full on host");
  struct Case {
    const char* what;
    std::string first;
    std::vector<std::string> replies;
  } cases[] = {
      {"receive-init", error, {}},
      {"file header", kpacket('S', 0, kparams()), {kpacket('E', 1, "Disk full on host")}},
      {"data", kpacket('S', 0, kparams()), {kpacket('F', 1, "PART"), kpacket('D', 2, "kept"), error}},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    ReplyScript peer;
    peer.replies = c.replies;
    peer.start(*s, c.first);
    kermit_receive_command();
    EXPECT_TRUE(shown("Kermit aborting with this error from remote host:\r\nDisk full on host\r\n")) << c.what;
    EXPECT_TRUE(shown("Kermit: Receive failed.\r\n")) << c.what;
  }
  EXPECT_EQ("kept", drive.read("PART.part"));
  EXPECT_FALSE(drive.exists("PART"));
}

// Remote text reaches the console decoded, with its control bytes shown
// and not acted on.
TEST_F(KermitReceiveTest, RemoteTextIsShownHarmless) {
  // ESC [ 1 m, BEL, DEL, CSI, a quoted '#', as a remote quotes them.
  ReplyScript peer;
  peer.start(*s, kpacket('E', 0, "a#[[1m#G#?\x9B##z"));
  kermit_receive_command();
  EXPECT_TRUE(shown("remote host:\r\na^[[1m^G^??#z\r\n")) << s->screen;
  EXPECT_EQ(std::string::npos, s->screen.find('\a'));
  // A name with control bytes is refused and shown the same way.
  install_scripted();
  s = &scripted();
  SendingPeer sender;
  for (const std::string& p : ksend_packets({{"a\x1b[2Jb", "x"}})) sender.queue.push_back(p);
  sender.start(*s);
  kermit_receive_command();
  EXPECT_TRUE(shown("Kermit: Cannot create a^[[2Jb\r\n")) << s->screen;
}

// Every message clears what the progress line left on its line.
TEST_F(KermitReceiveTest, MessagesClearTheirLine) {
  SendingPeer peer;
  for (const std::string& p : ksend_packets({{"A.TXT", "abc"}})) peer.queue.push_back(p);
  peer.start(*s);
  kermit_receive_command();
  EXPECT_TRUE(shown("\r\033KKermit: Receiving A.TXT as A.TXT\r\n")) << s->screen;
  EXPECT_TRUE(shown("\r\033KKermit: done.\r\n"));
}

// Across the sequence wrap: after packet 63 the next is 0, and a repeat
// of 63 then is the previous packet, answered again and not stored twice.
TEST_F(KermitReceiveTest, RepeatAcrossTheSequenceWrapIsAnsweredAgain) {
  ReplyScript peer;
  std::string expected_trace = "Y0 Y1 ";
  std::string content;
  peer.replies.push_back(kpacket('F', 1, "W"));
  for (int seq = 2; seq <= 63; seq++) {
    std::string bytes(1, static_cast<char>('a' + seq % 26));
    peer.replies.push_back(kpacket('D', seq, bytes));
    content += bytes;
    expected_trace += "Y" + std::to_string(seq) + " ";
  }
  peer.replies.push_back(kpacket('D', 63, "l"));  // again
  peer.replies.push_back(kpacket('D', 0, "0"));
  peer.replies.push_back(kpacket('Z', 1, ""));
  peer.replies.push_back(kpacket('B', 2, ""));
  expected_trace += "Y63 Y0 Y1 Y2 ";
  peer.start(*s, kpacket('S', 0, kparams()));
  kermit_receive_command();
  EXPECT_EQ(expected_trace, trace(peer.seen));
  EXPECT_EQ(content + "0", drive.read("W"));
  EXPECT_TRUE(shown("Kermit: done."));
}

// A remote that keeps repeating the packet before the current one is
// answered as often as the retry rule allows, then given up.
TEST_F(KermitReceiveTest, EndlessRepeatsAreGivenUp) {
  ReplyScript peer;
  peer.replies = {kpacket('F', 1, "R"), kpacket('D', 2, "ab")};
  for (int i = 0; i < 40; i++) peer.replies.push_back(kpacket('D', 2, "ab"));
  peer.start(*s, kpacket('S', 0, kparams()));
  kermit_receive_command();
  EXPECT_TRUE(shown("Kermit: Receive failed.\r\n"));
  // The first D 2 took one attempt: ten more answers to its repeats.
  EXPECT_EQ("Y0 Y1 Y2 Y2 Y2 Y2 Y2 Y2 Y2 Y2 Y2 Y2 Y2 ", trace(peer.seen));
  EXPECT_EQ("ab", drive.read("R.part"));
}

// A remote name never replaces a file this program holds: refused with
// the message and an E packet, the file untouched.
TEST_F(KermitReceiveTest, OwnFilesAreNeverReplaced) {
  drive.write("printer.out", "printed");
  dos_hold_host_file((drive.path + "/printer.out").c_str());
  drive.write("sending.bin", "being sent");
  int open_handle = dos_open("sending.bin", 0);
  ASSERT_GE(open_handle, 0);
  drive.write(SPILL_NAME, "captured text");
  const char* names[] = {SPILL_NAME, "printer.out", "sending.bin"};
  for (const char* name : names) {
    install_scripted();
    s = &scripted();
    std::string before = drive.read(name);
    SendingPeer peer;
    for (const std::string& p : ksend_packets({{name, "REMOTE DATA"}})) peer.queue.push_back(p);
    peer.start(*s);
    kermit_receive_command();
    EXPECT_TRUE(shown("Kermit: Cannot create " + std::string(name) + "\r\n")) << name << "\n" << s->screen;
    ASSERT_FALSE(peer.seen.empty());
    EXPECT_EQ('E', peer.seen.back().type) << name;
    EXPECT_EQ(before, drive.read(name)) << name;
    EXPECT_FALSE(drive.exists(std::string(name) + ".part")) << name;
  }
  dos_close(open_handle);
}

// A remote name is matched against the host's names exactly: no case
// variant and no short alias of another file is replaced.
TEST_F(KermitReceiveTest, RemoteNamesMatchExactly) {
  struct Case {
    const char* existing;
    const char* remote;
  } cases[] = {
      {"keep.txt", "KEEP.TXT"},
      {"my long file.text", "MYLONG~1.TEX"},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    drive.write(c.existing, "the user's file");
    SendingPeer peer;
    for (const std::string& p : ksend_packets({{c.remote, "remote"}})) peer.queue.push_back(p);
    peer.start(*s);
    kermit_receive_command();
    EXPECT_TRUE(shown("Kermit: done.")) << c.remote;
    EXPECT_EQ("the user's file", drive.read(c.existing)) << c.remote;
    EXPECT_EQ("remote", drive.read(c.remote)) << c.remote;
  }
}

TEST_F(KermitReceiveTest, KeyStopsOnlyTheWaitForTheSendInit) {
  s->keys = "q";
  s->remote = kpacket('S', 0, kparams());
  kermit_receive_command();
  EXPECT_TRUE(s->sent.empty());
  EXPECT_TRUE(shown("Kermit: Receive failed."));
  EXPECT_EQ("q", s->keys) << "the key is left for the terminal loop";

  install_scripted();
  s = &scripted();
  SendingPeer peer;
  for (const std::string& p : ksend_packets({{"K.TXT", "keyed"}})) peer.queue.push_back(p);
  peer.start(*s);
  auto answer = peer.answer;
  peer.answer = [&](const KPacket& p) {
    if (p.type == 'Y' && p.seq == 0) s->keys = "q";
    return answer(p);
  };
  kermit_receive_command();
  EXPECT_EQ("keyed", drive.read("K.TXT"));
  EXPECT_TRUE(shown("Kermit: done."));
  EXPECT_EQ("", s->keys) << "a key past the send-init is taken and dropped";
}

// Names from the remote never leave the current directory; names that
// cannot be used are refused, and the remote is told why.
TEST_F(KermitReceiveTest, RemoteNamesAreConfined) {
  struct Case {
    std::string remote, local;  // empty local: refused
  } cases[] = {
      {"../../etc/passwd", "passwd"}, {"C:\\DOS\\COMMAND.COM", "COMMAND.COM"}, {"..", ""}, {".hidden", ""},
      {std::string(60, 'n'), ""},
  };
  for (const Case& c : cases) {
    install_scripted();
    s = &scripted();
    SendingPeer peer;
    for (const std::string& p : ksend_packets({{c.remote, "data"}})) peer.queue.push_back(p);
    peer.start(*s);
    kermit_receive_command();
    if (c.local.empty()) {
      EXPECT_TRUE(shown("Kermit: Cannot create " + c.remote + "\r\n")) << c.remote;
      EXPECT_TRUE(shown("Kermit: Receive failed.")) << c.remote;
      ASSERT_FALSE(peer.seen.empty());
      EXPECT_EQ('E', peer.seen.back().type) << c.remote;
      EXPECT_EQ("Cannot create " + c.remote, kdecode(peer.seen.back().data).substr(0, 14 + c.remote.size()));
    } else {
      EXPECT_TRUE(shown("Kermit: Receiving " + c.remote + " as " + c.local + "\r\n")) << s->screen;
      EXPECT_EQ("data", drive.read(c.local));
      EXPECT_TRUE(shown("Kermit: done.")) << c.remote;
    }
  }
}

TEST_F(KermitReceiveTest, ExistingFileIsReplaced) {
  drive.write("SAME.TXT", std::string(5000, 'o'));
  SendingPeer peer;
  for (const std::string& p : ksend_packets({{"SAME.TXT", "new"}})) peer.queue.push_back(p);
  peer.start(*s);
  kermit_receive_command();
  EXPECT_EQ("new", drive.read("SAME.TXT"));
  EXPECT_FALSE(drive.exists("SAME.TXT.part"));
}

// A write that fails (a full disk) ends the transfer with a message and
// tells the remote; what was written stays.
TEST_F(KermitReceiveTest, FailedWriteAborts) {
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 10000;
  setrlimit(RLIMIT_FSIZE, &small);
  SendingPeer peer;
  for (const std::string& p : ksend_packets({{"BIG.BIN", all_bytes(100)}})) peer.queue.push_back(p);
  peer.start(*s);
  kermit_receive_command();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(shown("Kermit: Cannot write BIG.BIN\r\n")) << s->screen;
  EXPECT_TRUE(shown("Kermit: Receive failed."));
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ('E', peer.seen.back().type);
  EXPECT_TRUE(shown("Kermit: Partial file kept as BIG.BIN.part\r\n"));
  EXPECT_FALSE(drive.exists("BIG.BIN"));
  std::string kept = drive.read("BIG.BIN.part");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), 10000u);
  EXPECT_EQ(all_bytes(100).substr(0, kept.size()), kept);
}

}  // namespace
