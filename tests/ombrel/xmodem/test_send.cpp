// The F7 sender against a scripted receiver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/ombrel/ombrel_fixture.h"
#include "tests/ombrel/xmodem/xmodem_peer.h"

namespace {

class XmodemSend : public OmbrelTest {
 protected:
  ReceiverPeer peer;
  void SetUp() override {
    OmbrelTest::SetUp();
    reset_xmodem_state();
    peer = ReceiverPeer();
    peer.install(*s);
  }
  void send(const std::string& name, const std::string& more_keys = "") {
    s->keys = name + "\r" + more_keys;
    xmodem_send_command();
    EXPECT_EQ(xmodem_sender.file, -1) << "the file is left open";
  }
  // The receiver asks with start, then acknowledges n blocks and the EOT.
  void answer(const std::string& start, size_t blocks) {
    peer.replies.push_back(start);
    for (size_t i = 0; i <= blocks; i++) peer.replies.push_back("\x06");
  }
  // The data of the frames, checked; ends at the first single byte.
  std::string frames_data(bool crc, int first_number = 1) {
    std::string d;
    int n = first_number;
    for (const SentFrame& f : parse_sent(s->sent, crc ? 0 : CHECKSUM_ONLY)) {
      if (f.header != 0x01) break;
      EXPECT_TRUE(f.check_ok) << "block " << n;
      EXPECT_EQ(f.number, n & 0xFF);
      EXPECT_EQ(f.complement, 255 - (n & 0xFF));
      d += f.data;
      n++;
    }
    return d;
  }
};

TEST_F(XmodemSend, ThreeHundredBytesGoAsThreeCrcBlocksPaddedWithCtrlZ) {
  std::string data = file_bytes(300);
  drive->write("in.bin", data);
  answer("C", 3);
  send("in.bin");
  std::vector<SentFrame> frames = parse_sent(s->sent);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames_data(true), data + std::string(84, '\x1A'));
  EXPECT_EQ(frames[3].header, 0x04);
  EXPECT_NE(s->screen.find("\r\nXMODEM:\tFile to Send  ==>  in.bin\r\n"), std::string::npos);
  EXPECT_NE(s->screen.find("Synchronizing\r\nCRC Transfer Requested\r\n"), std::string::npos);
  // The end clears what is left of the progress line it writes over.
  EXPECT_NE(s->screen.find("Sector 1 (0k) sent\rSector 2 (0k) sent\rSector 3 (0k) sent\r\a\eKFile send completed\r\n"),
            std::string::npos)
      << s->screen;
}

// The bytes on the wire, written out: "123456789" and 119 bytes of ^Z,
// whose CRC is E447h and whose sum is F3h, then EOT.
TEST_F(XmodemSend, FramesOnTheWireAreTheseBytes) {
  const std::string block = std::string("\x01\x01\xFE") + "123456789" + std::string(119, '\x1A');
  struct Case {
    const char* start;
    std::string sent;
  } cases[] = {
      {"C", block + "\xE4\x47\x04"},
      {"\x15", block + "\xF3\x04"},
  };
  for (const Case& c : cases) {
    SetUp();
    drive->write("nine.txt", "123456789");
    answer(c.start, 1);
    send("nine.txt");
    EXPECT_EQ(s->sent, c.sent);
  }
}

// The check mode is each receiver's own: a CRC receiver, then a checksum
// receiver, one after the other in the same run.
TEST_F(XmodemSend, EachSendFollowsItsOwnReceiversCheckChoice) {
  drive->write("twice.bin", file_bytes(200));
  struct Step {
    const char* start;
    bool crc;
  } steps[] = {{"C", true}, {"\x15", false}, {"C", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.crc);
    s->sent.clear();
    peer = ReceiverPeer();
    peer.install(*s);
    answer(step.start, 2);
    send("twice.bin");
    EXPECT_EQ(frames_data(step.crc), file_bytes(200) + std::string(56, '\x1A'));
    EXPECT_EQ(s->sent.size(), 2 * (3 + 128 + (step.crc ? 2u : 1u)) + 1);
  }
}

// A receiver started just before F7 has asked already: its C or NAK,
// the last byte that came, is the start request; anything else that came
// is dropped with a C or NAK before it.
TEST_F(XmodemSend, AStartRequestThatCameJustBeforeTheKeyIsTaken) {
  // Terminal mode takes the first byte, the key comes, the rest waits.
  struct Case {
    std::string line, replies;
    bool crc;
  } cases[] = {
      {"C", "\x06\x06", true},               // shown in terminal mode
      {"rx: ready\r\nC", "\x06\x06", true},  // came while the name was typed
      {"\x15", "\x06\x06", false},           // a checksum receiver
      {"Cx", "\x15\x06\x06", false},         // something came after it: stale
      {"C\r\n", "\x15\x06\x06", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    drive->write("quick.bin", "q");
    for (char r : c.replies) peer.replies.push_back(std::string(1, r));
    s->remote = c.line;
    s->keys = "\x1bQquick.bin\r";
    EXPECT_EQ(terminal_pass(), PASS_BUSY);
    EXPECT_EQ(count_of(s->screen, "Synchronizing\r\n"), 1);
    EXPECT_EQ(frames_data(c.crc), "q" + std::string(127, '\x1A'));
    EXPECT_NE(s->screen.find("File send completed"), std::string::npos) << s->screen;
    EXPECT_LT(s->waited_us, 375000) << "waited for a start request";
  }
}

TEST_F(XmodemSend, ANakAsksForChecksumBlocks) {
  drive->write("sum.bin", file_bytes(200));
  answer("\x15", 2);
  send("sum.bin");
  EXPECT_EQ(frames_data(false), file_bytes(200) + std::string(56, '\x1A'));
  EXPECT_NE(s->screen.find("Checksum Transfer Requested\r\n"), std::string::npos);
}

// The chunk edges: a file of exactly 126 blocks, then one of a byte more;
// an empty file goes straight to EOT; all sizes keep their bytes.
TEST_F(XmodemSend, SizesAroundTheChunkEdges) {
  const size_t sizes[] = {0, 1, 127, 128, 129, 16128, 16129, 40000};
  for (size_t size : sizes) {
    SetUp();
    drive->write("edge.bin", file_bytes(size));
    size_t blocks = (size + 127) / 128;
    answer("C", blocks);
    send("edge.bin");
    std::string sent_data = frames_data(true);
    EXPECT_EQ(sent_data.size(), blocks * 128) << size;
    EXPECT_EQ(sent_data.substr(0, size), file_bytes(size)) << size;
    EXPECT_EQ(sent_data.find_first_not_of('\x1A', size), std::string::npos) << size;
    EXPECT_EQ(parse_sent(s->sent).size(), blocks + 1) << size;
    EXPECT_EQ(s->sent.back(), '\x04') << size;
    EXPECT_EQ(count_of(s->screen, "Synchronizing"), 1) << size;
    EXPECT_EQ(count_of(s->screen, "Error"), 0) << size;
  }
}

TEST_F(XmodemSend, Block256IsNumberedZero) {
  drive->write("long.bin", file_bytes(300 * 128));
  answer("C", 300);
  send("long.bin");
  EXPECT_EQ(frames_data(true), file_bytes(300 * 128));  // checks every number
  EXPECT_NE(s->screen.find("Sector 256 (32k) sent\r"), std::string::npos);
}

TEST_F(XmodemSend, ANakOrSilenceSendsTheBlockAgain) {
  drive->write("again.bin", file_bytes(256));
  peer.replies = {"C", "\x06", "\x15", "", "?", "\x06", "\x06"};
  send("again.bin");
  std::vector<SentFrame> frames = parse_sent(s->sent);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].number, 1);
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(frames[i].number, 2) << i;
    EXPECT_EQ(frames[i].data, file_bytes(256).substr(128)) << i;
  }
  EXPECT_EQ(count_of(s->screen, "Error on Sector 2\r\n"), 3);
  EXPECT_NE(s->screen.find("File send completed"), std::string::npos);
}

TEST_F(XmodemSend, TenFailuresInARowEndTheSendWithTwoCans) {
  drive->write("fail.bin", file_bytes(1000));
  peer.replies = {"C", "\x06"};
  for (int i = 0; i < 10; i++) peer.replies.push_back("\x15");
  send("fail.bin");
  std::vector<SentFrame> frames = parse_sent(s->sent);
  ASSERT_EQ(frames.size(), 1u + 10 + 2);
  EXPECT_EQ(frames[10].number, 2);
  EXPECT_EQ(s->sent.substr(s->sent.size() - 2), "\x18\x18");
  EXPECT_EQ(count_of(s->screen, "Error on Sector 2\r\n"), 10);
  EXPECT_NE(s->screen.find("Terminating -- Too many errors\r\n"), std::string::npos);
  EXPECT_EQ(count_of(s->screen, "completed"), 0);
}

// The waits of synchronising count as errors of the first block.
TEST_F(XmodemSend, SynchronisingWaitsUseUpAttemptsOfTheFirstBlock) {
  drive->write("slow.bin", file_bytes(10));
  peer.replies = {"x", "", "C"};
  for (int i = 0; i < 10; i++) peer.replies.push_back("\x15");
  send("slow.bin");
  EXPECT_EQ(count_of(s->screen, "Synchronizing\r\n"), 3);
  EXPECT_EQ(count_of(s->screen, "Error on Sector 1\r\n"), 7);
  EXPECT_NE(s->screen.find("Terminating -- Too many errors\r\n"), std::string::npos);
}

TEST_F(XmodemSend, SixSilentWaitsMeanTheRemoteIsNotResponding) {
  drive->write("lone.bin", "data");
  send("lone.bin");
  EXPECT_EQ(count_of(s->screen, "Synchronizing\r\n"), 6);
  EXPECT_NE(s->screen.find("Remote System Not Responding\r\n"), std::string::npos);
  EXPECT_EQ(s->sent, "");
  EXPECT_EQ(s->waited_us, 6LL * 10 * 375000);
  EXPECT_EQ(s->flushes, 6);
}

// The receiver may have thrown the file away: the end says so.
TEST_F(XmodemSend, AnEotNeverAcknowledgedGoesFourTimesAndIsReported) {
  struct Case {
    const char* name;
    std::vector<std::string> eot_answers;
    int eots;
    const char* end;
  } cases[] = {
      {"silence", {"", "", "", ""}, 4, "\a\eKNo ACK on EOT\r\n"},
      {"naks", {"\x15", "\x15", "\x15", "\x15"}, 4, "\a\eKNo ACK on EOT\r\n"},
      {"last try", {"\x15", "", "\x15", "\x06"}, 4, "\a\eKFile send completed\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    drive->write("eot.bin", "x");
    peer.replies = {"C", "\x06"};
    for (const std::string& a : c.eot_answers) peer.replies.push_back(a);
    send("eot.bin");
    EXPECT_EQ(s->sent.substr(3 + 128 + 2), std::string(c.eots, '\x04'));
    EXPECT_NE(s->screen.find(std::string("Sector 1 (0k) sent\r") + c.end), std::string::npos) << s->screen;
    EXPECT_EQ(count_of(s->screen, "File send completed") + count_of(s->screen, "No ACK on EOT"), 1);
  }
}

// A receiver that acknowledges EOT after a second of quiet, each EOT
// starting the second again: one EOT must be enough.
TEST_F(XmodemSend, AnEotAnsweredAfterASecondOfQuietGoesOnce) {
  drive->write("late.bin", "x");
  peer.replies = {"C", "\x06"};
  s->on_send = [](Scripted& sc, uint8_t b) {
    if (b == 0x04) sc.timed_remote = {{sc.waited_us + 1000000, "\x06"}};
  };
  send("late.bin");
  EXPECT_EQ(count_of(s->sent, "\x04"), 1) << "EOT sent again before the receiver could answer";
  EXPECT_TRUE(s->timed_remote.empty() && s->remote.empty()) << "the ACK to EOT was not read";
  EXPECT_NE(s->screen.find("File send completed\r\n"), std::string::npos);
}

// One key is looked at per block: the 'q' goes with block 3, the CR stops
// block 4 before its check.
TEST_F(XmodemSend, CarriageReturnAbortsBeforeTheCheckOfTheBlock) {
  drive->write("abort.bin", file_bytes(1000));
  answer("C", 8);
  auto deliver = s->on_wait;
  s->on_wait = [&](Scripted& sc, long us) {
    deliver(sc, us);
    if (sc.sent.size() == 2 * 133) sc.keys += "q\r";  // typed while block 2's answer is awaited
  };
  send("abort.bin");
  ASSERT_EQ(s->sent.size(), 3 * 133 + 131 + 2u);
  EXPECT_EQ(s->sent.substr(3 * 133, 3), "\x01\x04\xFB");
  EXPECT_EQ(s->sent.substr(s->sent.size() - 2), "\x18\x18");
  EXPECT_NE(s->screen.find("Sector 3 (0k) sent\r\r\nKEYBOARD ABORT DETECTED\r\nTerminating -- Too many errors\r\n"),
            std::string::npos)
      << s->screen;
}

TEST_F(XmodemSend, OtherKeysAreDroppedAndTheSendGoesOn) {
  drive->write("keys.bin", file_bytes(500));
  answer("C", 4);
  send("keys.bin", "zz");
  EXPECT_EQ(frames_data(true).substr(0, 500), file_bytes(500));
  EXPECT_EQ(s->keys, "");
  EXPECT_NE(s->screen.find("File send completed"), std::string::npos);
}

TEST_F(XmodemSend, AMissingFileOrAnEmptyNameSendsNothing) {
  send("nothere.bin");
  EXPECT_NE(s->screen.find("\r\n\tCannot Open nothere.bin\r\n"), std::string::npos);
  send("");
  EXPECT_NE(s->screen.find("\r\n(Back in Terminal Mode)\r\n"), std::string::npos);
  EXPECT_EQ(s->sent, "");
}

// A directory opens but cannot be read: it is refused like a missing
// file, never sent as an empty one.
TEST_F(XmodemSend, ADirectoryCannotBeSent) {
  mkdir((drive->path + "/sub").c_str(), 0755);
  answer("C", 0);
  send("sub");
  EXPECT_NE(s->screen.find("\r\n\tCannot Open sub\r\n"), std::string::npos) << s->screen;
  EXPECT_EQ(s->sent, "");
}

TEST_F(XmodemSend, ANameTooLongForItsFieldIsCut) {
  drive->write(std::string(59, 'f'), "cut");
  answer("C", 1);
  send(std::string(75, 'f'));
  EXPECT_EQ(frames_data(true).substr(0, 3), "cut");
}

TEST_F(XmodemSend, TheBufferIsTheCaptureArea) {
  drive->write("cap.bin", file_bytes(50));
  answer("C", 1);
  send("cap.bin");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), 50), file_bytes(50));
}

}  // namespace
