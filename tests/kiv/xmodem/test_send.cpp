// The XMODEM sender against a scripted receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/dos.h"
#include "tests/kiv/xmodem/xmodem_peer.h"

namespace {

// Runs send_files against a scripted line and checks the bytes sent, the screen messages and the
// return value. A case writes its files to the TempDrive, queues the receiver's answers in
// peer.replies, calls send(), then reads s->sent, usually split by parse_sent, and s->screen. The
// first reply is the start request, where NAK asks for checksum blocks and C for CRC; later
// replies answer a block or an EOT. Options, open transfer files and error_total are global, so
// reset_transfer_state must run before a case sets its options.
const std::string ACK = "\x06", NAK = "\x15", CAN = "\x18", EOT = "\x04";

class Send : public ::testing::Test {
 protected:
  // Refers to the line that install_scripted returned last; restart() replaces it, so a copy of
  // this pointer taken before restart() must not be used after it.
  Scripted* s = nullptr;
  // Owned by the fixture. It outlives restart(), so files written before a table loop are still
  // there for each of its cases.
  TempDrive* drive = nullptr;
  ReceiverPeer peer;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    reset_transfer_state();
    peer.install(*s);
  }
  void TearDown() override {
    // A case can stop at a failed ASSERT with the file still open, so it is closed before the
    // drive that holds it is deleted.
    close_transmit_file();
    delete drive;
    uninstall_scripted();
  }
  // A fresh line, peer and transfer state for the next case of a table.
  void restart() {
    s = &install_scripted();
    peer = ReceiverPeer();
    peer.install(*s);
    // This puts the options back to their defaults, so a case has to set xfer_batch or xfer_block
    // after restart(), not before.
    reset_transfer_state();
  }
  // Calls send_files with writable, NUL-terminated copies of the words, as it takes char pointers
  // and not const ones. The copies die on return, so the pointers are good for the length of the
  // call.
  int send(std::vector<std::string> words) {
    std::vector<std::vector<char>> bufs;
    std::vector<char*> names;
    for (auto& w : words) bufs.emplace_back(w.begin(), w.end()), bufs.back().push_back(0);
    // The pointers are taken in a second loop, once bufs has stopped growing.
    for (auto& b : bufs) names.push_back(b.data());
    return send_files(static_cast<int>(names.size()), names.data());
  }
  // A pattern in which neighbouring blocks differ, so a skipped or repeated block shows. As 31 is
  // odd, 256 bytes in a row from a multiple of 256 take every value once, and i / 256 shifts the
  // next 256 by one: byte 0 is 0, byte 128 is 80h, byte 256 is 1.
  static std::string bytes(size_t n) {
    std::string d(n, 0);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<char>(i * 31 + i / 256);
    return d;
  }
};

TEST_F(Send, EmptyFileSendsOnlyEot) {
  drive->write("empty.bin", "");
  // C starts the transfer and the ACK answers the EOT; with no data there is no block to
  // acknowledge in between.
  peer.replies = {"C", ACK};
  EXPECT_EQ(send({"empty.bin"}), 0);
  EXPECT_EQ(s->sent, EOT);
}

TEST_F(Send, FileOf129BytesGoesAsAFullBlockAndAPaddedOne) {
  std::string data = bytes(129);
  drive->write("f129.bin", data);
  peer.replies = {NAK, ACK, ACK, ACK};
  EXPECT_EQ(send({"f129.bin"}), 0);
  // The second argument says how many leading blocks carry a one-byte checksum instead of a CRC;
  // 99 is more than this transfer has, so it covers them all.
  auto frames = parse_sent(s->sent, 99);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].number, 1);
  EXPECT_EQ(frames[0].complement, 0xFE);
  EXPECT_EQ(frames[0].data, data.substr(0, 128));
  // 129 bytes leave one for block 2, which ^Z fills up with 127 more.
  EXPECT_EQ(frames[1].data, data.substr(128) + std::string(127, '\x1A'));
  EXPECT_TRUE(frames[0].check_ok && frames[1].check_ok);
  EXPECT_EQ(frames[2].header, 0x04);
}

TEST_F(Send, OptionKSendsStxBlocksButTheBatchPathnameStaysSoh) {
  std::string data = bytes(1100);
  drive->write("k.bin", data);
  options.xfer_block = 1024;
  options.xfer_batch = 0xFF;
  // In turn: the start request, the answer to the pathname block with a new C for the file itself,
  // two data blocks, the EOT with a C for the next pathname, and the empty pathname block that
  // ends the batch.
  peer.replies = {"C", ACK + "C", ACK, ACK, ACK + "C", ACK};
  EXPECT_EQ(send({"k.bin"}), 0);
  auto frames = parse_sent(s->sent);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].header, 0x01);
  EXPECT_EQ(frames[0].number, 0);
  EXPECT_EQ(frames[0].data.substr(0, 6), std::string("k.bin\0", 6));
  EXPECT_EQ(frames[1].header, 0x02);
  EXPECT_EQ(frames[1].data, data.substr(0, 1024));
  // 1100 - 1024 leaves 76 bytes, and the last block is still a full 1024, so 948 bytes of ^Z
  // follow.
  EXPECT_EQ(frames[2].data, data.substr(1024) + std::string(1024 - 76, '\x1A'));
  EXPECT_EQ(frames[3].header, 0x04);
  EXPECT_EQ(frames[4].data, std::string(128, '\0'));
  for (auto& f : frames)
    if (f.header != 0x04) {
      EXPECT_TRUE(f.check_ok);
    }
}

TEST_F(Send, NakFirstThenCSwitchesTheRetryToCrc) {
  drive->write("nc.bin", bytes(128));
  // The C arrives as the answer to block 1. It counts as a NAK, and it also changes the check from
  // checksum to CRC for the resend.
  peer.replies = {NAK, "C", ACK, ACK};
  EXPECT_EQ(send({"nc.bin"}), 0);
  // Just the first frame is read with a checksum; the resent one must parse with a CRC.
  auto frames = parse_sent(s->sent, 1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].check_ok);
  EXPECT_TRUE(frames[1].check_ok);
  EXPECT_EQ(frames[1].data, frames[0].data);
  EXPECT_NE(s->screen.find("Sector   1 error 0: NAK on sector\n"), std::string::npos);
  EXPECT_EQ(error_total, 1);
}

TEST_F(Send, Block256IsNumberedZero) {
  // 257 blocks take the one-byte number past its end: block 255 is FFh, block 256 is 00h with
  // complement FFh, and block 257 is 01h.
  std::string data = bytes(257 * 128);
  drive->write("wrap.bin", data);
  peer.replies = {NAK};
  // 257 ACKs for the blocks and one for the EOT.
  for (int i = 0; i < 258; i++) peer.replies.push_back(ACK);
  EXPECT_EQ(send({"wrap.bin"}), 0);
  auto frames = parse_sent(s->sent, 9999);
  ASSERT_EQ(frames.size(), 258u);
  EXPECT_EQ(frames[255].number, 0x00);
  EXPECT_EQ(frames[255].complement, 0xFF);
  EXPECT_EQ(frames[256].number, 0x01);
  EXPECT_EQ(frames[256].data, data.substr(256 * 128));
}

TEST_F(Send, AnswerArrivingAtOnceIsNotPurgedAway) {
  drive->write("fast.bin", bytes(200));
  // The peer's turn-based answers are switched off, and on_send puts each ACK on the line while
  // the sender is still in its send call. A sender that cleared its input after sending a block
  // would lose that ACK and report an error.
  s->on_wait = nullptr;
  s->remote = NAK;
  s->on_send = [](Scripted& sc, uint8_t b) {
    // The receiver answers the moment a frame (132 bytes) or EOT is complete.
    static size_t count = 0;
    // The counter is static and survives a run, so the first byte sent starts it again.
    if (sc.sent.size() == 1) count = 0;
    count++;
    // 200 bytes make two checksum frames of 132 bytes, so the EOT is byte 265. The count is tested
    // too because 04h can also occur as data.
    if (count % 132 == 0 || (b == 0x04 && count == 265)) sc.remote += ACK;
  };
  EXPECT_EQ(send({"fast.bin"}), 0);
  EXPECT_EQ(count_of(s->screen, "error"), 0) << s->screen;
}

TEST_F(Send, AckWithBit7SetCountsAsAck) {
  drive->write("a86.bin", "x");
  // 86h with bit 7 cleared is 06h, the ACK.
  peer.replies = {"C", "\x86", ACK};
  EXPECT_EQ(send({"a86.bin"}), 0);
  EXPECT_EQ(count_of(s->screen, "error"), 0);
}

TEST_F(Send, BadRepliesAreReportedAndTheBlockResent) {
  // An empty reply stands for silence. The message shows an unexpected byte in octal: x is 78h,
  // which is 0170.
  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {"", "Sector   1 error 0: Timeout on sector ACK\n"},
      {NAK, "Sector   1 error 0: NAK on sector\n"},
      {"x", "Sector   1 error 0: Got 0170 for sector ACK\n"},
      {"x\x07", "Sector   1 error 0: Got 0170 for sector ACK\n\x07"},  // drained bytes are shown
  };
  for (const Case& c : cases) {
    restart();
    drive->write("r.bin", "data");
    peer.replies = {NAK, c.reply, ACK, ACK};
    EXPECT_EQ(send({"r.bin"}), 0) << c.message;
    EXPECT_NE(s->screen.find(c.message), std::string::npos) << s->screen;
    // Block 1 twice and the EOT.
    EXPECT_EQ(parse_sent(s->sent, 99).size(), 3u);
  }
}

TEST_F(Send, CanCanCancels) {
  drive->write("cc.bin", "data");
  peer.replies = {NAK, CAN + CAN};
  EXPECT_EQ(send({"cc.bin"}), -1);
  EXPECT_NE(s->screen.find("\nReceiver CANcelled\n"), std::string::npos);
  // Giving up is told to the receiver with ten CANs, the last bytes on the line.
  EXPECT_EQ(s->sent.substr(s->sent.size() - 10), std::string(10, '\x18'));
  EXPECT_FALSE(transfer_files.transmit_open);
}

TEST_F(Send, CanBeforeTheFirstBlockAborts) {
  drive->write("c0.bin", "data");
  // A single CAN in place of the start request is enough, and no block goes out.
  peer.replies = {CAN};
  EXPECT_EQ(send({"c0.bin"}), -1);
  EXPECT_EQ(s->sent, std::string(10, '\x18'));
}

TEST_F(Send, SixFailedAttemptsAbort) {
  drive->write("six.bin", "data");
  // The first NAK is the start request; the other six each refuse one sending of block 1.
  peer.replies = {NAK, NAK, NAK, NAK, NAK, NAK, NAK};
  EXPECT_EQ(send({"six.bin"}), -1);
  EXPECT_NE(s->screen.find("Sector   1 error 6: No ACK on sector; Abort\n"), std::string::npos);
  // Six copies of the block, and ten CANs that parse_sent counts as a frame each.
  EXPECT_EQ(parse_sent(s->sent, 99).size(), 6u + 10u);
}

// A line gone for good, or ^X typed while an answer is awaited, ends the
// send at that read.
TEST_F(Send, LineGoneOrCtrlXEndsTheSendAtOnce) {
  struct Case {
    const char* what;
    bool gone;
    const char* message;
  } cases[] = {{"line gone", true, "\nLine gone\n"}, {"^X typed", false, "\nReceiver CANcelled\n"}};
  for (const Case& c : cases) {
    restart();
    drive->write("up.bin", bytes(1000));
    peer.replies = {NAK, ACK};
    // The peer's own hook is kept and called first, so the scripted replies still arrive before
    // the stop is added.
    auto replies = s->on_wait;
    long long stop_at = 0;
    s->on_wait = [&, replies](Scripted& sc, long us) {
      replies(sc, us);
      // The stop comes two seconds of scripted time after the last reply is used up, while the
      // answer to block 2 is awaited; 0 means not set yet.
      if (peer.replies.empty() && stop_at == 0) stop_at = sc.waited_us + 2000000;
      if (!stop_at || sc.waited_us < stop_at) return;
      if (c.gone)
        sc.line_gone = true;
      else if (sc.keys.empty())
        sc.keys = "\x18";
    };
    EXPECT_EQ(send({"up.bin"}), -1) << c.what;
    // Stopped at about 2 seconds, the send must be over before 4, without waiting out a timeout
    // and its retries.
    EXPECT_LT(s->waited_us, 4000000) << c.what;
    EXPECT_EQ(s->screen.find("Timeout"), std::string::npos) << c.what;
    EXPECT_NE(s->screen.find(c.message), std::string::npos) << c.what << s->screen;
    std::vector<SentFrame> frames = parse_sent(s->sent, 99);  // checksum blocks
    ASSERT_GE(frames.size(), 2u) << c.what;
    EXPECT_EQ(frames[1].number, 2) << c.what;  // block 2 went once, then the stop
    EXPECT_EQ(frames.back().header, 0x18) << c.what;
  }
}

TEST_F(Send, UnansweredEotIsTriedFourTimes) {
  drive->write("eot.bin", "");
  // The first NAK starts the transfer and the other four each refuse an EOT.
  peer.replies = {NAK, NAK, NAK, NAK, NAK};
  EXPECT_EQ(send({"eot.bin"}), -1);
  EXPECT_EQ(s->sent, std::string(4, '\x04') + std::string(10, '\x18'));
  EXPECT_NE(s->screen.find("Sector   0 error 5: No ACK on EOT\n"), std::string::npos);
}

TEST_F(Send, BatchGoesInSortedOrderWithHostNamesAndEndsEmpty) {
  drive->write("c.txt", "ccc");
  drive->write("a.txt", "aaa");
  drive->write("b.txt", "bbb");
  options.xfer_batch = 0xFF;
  // The receiver's C for the next pathname follows its ACK of the EOT.
  peer.replies.push_back("C");
  for (int i = 0; i < 3; i++)
    for (const std::string& r : {ACK + "C", ACK, ACK + "C"}) peer.replies.push_back(r);
  peer.replies.push_back(ACK);
  EXPECT_EQ(send({"*.txt"}), 0);
  auto frames = parse_sent(s->sent);
  // Three frames for each file, which are pathname, data and EOT, and the empty pathname block at
  // the end.
  ASSERT_EQ(frames.size(), 10u);
  const char* order[] = {"a.txt", "b.txt", "c.txt"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frames[i * 3].number, 0);
    EXPECT_EQ(std::string(frames[i * 3].data.c_str()), order[i]);
    EXPECT_EQ(frames[i * 3 + 1].data.substr(0, 3), std::string(3, order[i][0]));
    EXPECT_EQ(frames[i * 3 + 2].header, 0x04);
  }
  EXPECT_EQ(frames[9].data, std::string(128, '\0'));
}

// A receiver that took every file and ends without answering the end of
// the batch: the files are reported sent, with the end unacknowledged,
// and no CAN follows.
TEST_F(Send, BatchWhoseEndGoesUnansweredStillReportsTheFilesSent) {
  // Block 0 with an all-zero pathname, 133 bytes in all. The CRC of 128 zero bytes is zero, hence
  // the two NULs at its end.
  const std::string end_block = std::string("\x01\x00\xff", 3) + std::string(128, '\0') + std::string(2, '\0');
  struct Case {
    const char* what;
    std::vector<std::string> after_eot;  // the replies once the file's EOT went
    bool gone;                           // the line goes once they are used up
    int end_blocks;                      // how often the end block went
    const char* message;
  } cases[] = {
      {"silence", {ACK + "C"}, false, 6, "No ACK on sector; Abort\n"},
      {"no start request", {ACK}, false, 0, "Every file acknowledged"},
      {"line gone", {ACK + "C"}, true, 1, "\nLine gone\n"},
      {"cancelled", {ACK + "C", CAN + CAN}, false, 1, "\nReceiver CANcelled\n"},
  };
  for (const Case& c : cases) {
    restart();
    drive->write("only.txt", "abc");
    options.xfer_batch = 0xFF;
    peer.replies = {"C", ACK + "C", ACK};
    for (const std::string& r : c.after_eot) peer.replies.push_back(r);
    if (c.gone) {
      auto replies = s->on_wait;
      s->on_wait = [&, replies](Scripted& sc, long us) {
        replies(sc, us);
        // Pathname block, data block and EOT come to 133 + 133 + 1 = 267 bytes, so passing 273
        // means that the end block is already on its way when the line goes.
        if (peer.replies.empty() && sc.remote.empty() && sc.sent.size() > 140 + 133) sc.line_gone = true;
      };
    }
    // The result is 0 even so, because each file had its EOT acknowledged.
    EXPECT_EQ(send({"*.txt"}), 0) << c.what << s->screen;
    EXPECT_NE(s->screen.find(c.message), std::string::npos) << c.what << s->screen;
    EXPECT_NE(s->screen.find("\nEvery file acknowledged; the end of the batch was not\n"), std::string::npos)
        << c.what << s->screen;
    EXPECT_EQ(s->screen.find("Can't send pathname"), std::string::npos) << c.what;
    // Block 0 "only.txt" (CRC E367h), block 1 "abc" and ^Z padding (CRC
    // 1716h), EOT, then the end.
    std::string expected = std::string(
                               "\x01\x00\xff"
                               "only.txt",
                               11) +
                           std::string(120, '\0') + "\xe3\x67" +
                           "\x01\x01\xfe"
                           "abc" +
                           std::string(125, '\x1a') + "\x17\x16" + EOT;
    for (int i = 0; i < c.end_blocks; i++) expected += end_block;
    EXPECT_EQ(s->sent, expected) << c.what;
  }
}

// The files of a pattern in a subdirectory go under their own names; the
// directory stays behind.
TEST_F(Send, BatchOfAPatternInASubdirectory) {
  std::filesystem::create_directories(drive->path + "/b");
  drive->write("b/one.bin", "1");
  drive->write("b/two.bin", "2");
  // Lies outside the subdirectory and matches *.bin, so it would add frames if the directory part
  // of the pattern were dropped.
  drive->write("top.bin", "t");
  // Slash, backslash, and a drive letter with the extension in the other case must all find the
  // same two files.
  for (const char* pattern : {"b/*.bin", "b\\*.bin", "a:b/*.BIN"}) {
    restart();
    options.xfer_batch = 0xFF;
    peer.replies.push_back("C");
    for (int i = 0; i < 2; i++)
      for (const std::string& r : {ACK + "C", ACK, ACK + "C"}) peer.replies.push_back(r);
    peer.replies.push_back(ACK);
    EXPECT_EQ(send({pattern}), 0) << pattern << s->screen;
    auto frames = parse_sent(s->sent);
    ASSERT_EQ(frames.size(), 7u) << pattern;
    EXPECT_EQ(std::string(frames[0].data.c_str()), "one.bin") << pattern;
    EXPECT_EQ(frames[1].data[0], '1') << pattern;
    EXPECT_EQ(std::string(frames[3].data.c_str()), "two.bin") << pattern;
    EXPECT_EQ(frames[4].data[0], '2') << pattern;
    EXPECT_EQ(frames[6].data, std::string(128, '\0')) << pattern;
  }
}

TEST_F(Send, BatchSendsTheWholeLongHostName) {
  drive->write("Long Mixed Name.data", "long");
  options.xfer_batch = 0xFF;
  peer.replies = {"C", ACK + "C", ACK, ACK + "C", ACK};
  EXPECT_EQ(send({"*.*"}), 0);
  auto frames = parse_sent(s->sent);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].data.c_str()), "Long Mixed Name.data");
}

TEST_F(Send, BatchPathnameTooLongForA128ByteBlockGoesWholeIn1024) {
  // 155 characters do not fit in 128 bytes, so the pathname block goes out with an STX header,
  // though the file is sent without option k.
  std::string name = std::string(150, 'n') + ".data";
  drive->write(name, "long");
  options.xfer_batch = 0xFF;
  peer.replies = {"C", ACK + "C", ACK, ACK + "C", ACK};
  EXPECT_EQ(send({"*.*"}), 0);
  auto frames = parse_sent(s->sent);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, 0x02);
  EXPECT_EQ(std::string(frames[0].data.c_str()), name);
  EXPECT_TRUE(frames[0].check_ok);
}

TEST_F(Send, BatchPatternMatchingNothingAborts) {
  options.xfer_batch = 0xFF;
  EXPECT_EQ(send({"*.none"}), -1);
  EXPECT_NE(s->screen.find("'*.none' NOT FOUND\n"), std::string::npos);
  EXPECT_EQ(s->sent, std::string(10, '\x18'));
}

// In a batch an entry that cannot be opened is no failure: the result is 0 and nothing goes on the
// line, not even CANs, so the batch can go on.
TEST_F(Send, UnopenableBatchEntryIsSkipped) {
  // The name has the blank-padded form of a directory entry; the message shows it with the blanks
  // taken out.
  char name[] = "A:GONE    .TXT";
  EXPECT_EQ(send_batch_entry(name), 0);
  EXPECT_NE(s->screen.find("Can't open A:GONE.TXT\n"), std::string::npos);
  EXPECT_EQ(s->sent, "");
}

// A transmit file left open by an earlier command is closed, not lost.
TEST_F(Send, ATransmitFileLeftOpenIsClosedFirst) {
  drive->write("left.txt", "upload");
  drive->write("s.bin", "data");
  for (bool batch : {false, true}) {
    char left[] = "left.txt";
    ASSERT_EQ(open_transmit_file(left), 0);
    // Kept aside because the send puts its own file in transfer_files.
    int handle = transfer_files.transmit_handle;
    options.xfer_batch = batch ? 0xFF : 0;
    peer.replies = {"C", ACK, ACK};
    if (batch) peer.replies = {"C", ACK + "C", ACK, ACK + "C", ACK};
    // The peer is used again without restart(), so it has to be told to begin with a start request
    // once more.
    peer.started = false;
    EXPECT_EQ(send({"s.bin"}), 0) << batch;
    EXPECT_EQ(dos_close(handle), -1) << batch;  // already closed
  }
}

TEST_F(Send, SingleFileThatCannotBeOpenedAborts) {
  EXPECT_EQ(send({"nothere.bin"}), -1);
  // Unlike an entry of a batch, a single file that is missing ends the command with -1 and ten
  // CANs, so that the receiver stops waiting.
  EXPECT_EQ(s->sent, std::string(10, '\x18'));
}

}  // namespace
