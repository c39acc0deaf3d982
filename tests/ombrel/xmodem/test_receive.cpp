// The F6 receiver against a scripted sender.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "tests/ombrel/ombrel_fixture.h"
#include "tests/ombrel/xmodem/xmodem_peer.h"

namespace {

const std::string ACKS(size_t n) { return std::string(n, '\x06'); }

class XmodemReceive : public OmbrelTest {
 protected:
  SenderPeer peer;
  void SetUp() override {
    OmbrelTest::SetUp();
    reset_xmodem_state();
    peer = SenderPeer();
    peer.install(*s);
  }
  // Types the name and runs F6.
  void receive(const std::string& name, const std::string& more_keys = "") {
    s->keys = name + "\r" + more_keys;
    xmodem_receive_command();
    EXPECT_EQ(xmodem_receiver.file, -1) << "the file is left open";
  }
  // Blocks first..last of xm_data, framed.
  void queue_blocks(int first, int last, bool crc) {
    for (int n = first; n <= last; n++) peer.chunks.push_back(xm_frame(n, xm_data(n), crc));
  }
  static std::string data_of(int first, int last) {
    std::string d;
    for (int n = first; n <= last; n++) d += xm_data(n);
    return d;
  }
};

TEST_F(XmodemReceive, ChecksumBlocksArriveWholeWithTheSendersPadding) {
  std::string last = "tail" + std::string(124, '\x1A');
  peer.chunks = {xm_frame(1, xm_data(1), false), xm_frame(2, xm_data(2), false), xm_frame(3, last, false), "\x04"};
  receive("out.bin");
  EXPECT_EQ(drive->read("out.bin"), xm_data(1) + xm_data(2) + last);
  EXPECT_EQ(s->sent, "\x15" + ACKS(4));
  EXPECT_EQ(s->screen.find("\r\nXMODEM:\tFile to download into ==>  out.bin"), 0u) << s->screen;
  // Progress lines end in CR only; the first shows block 1 and 0 kilobytes.
  EXPECT_NE(s->screen.find("Sector 1 (0k) received\rSector 2 (0k) received\rSector 3 (0k) received\r"),
            std::string::npos);
  EXPECT_NE(s->screen.find("Sector 3 (0k) received\r\eKFile Received Successfully\r\n\x07"), std::string::npos);
}

TEST_F(XmodemReceive, EmptyNameGoesBackWithoutTouchingTheLine) {
  receive("");
  EXPECT_EQ(s->sent, "");
  EXPECT_NE(s->screen.find("\r\n(Back in Terminal Mode)\r\n"), std::string::npos);
}

// A name that holds bytes is told with its size and asked for again:
// the same name appends, another one receives there, CR goes back.
TEST_F(XmodemReceive, AnExistingFileIsToldAndAppendedOnlyWhenNamedAgain) {
  const std::string old = "old contents\n";
  const std::string note = "\r\nappending to log.txt, 13 bytes (the same name again appends)\r\n";
  const std::string prompt = "\r\nXMODEM:\tFile to download into ==>  ";
  struct Case {
    std::string existing, keys, log, other, shown;
    bool transfers;
  } cases[] = {
      {old, "log.txt\rlog.txt\r", old + data_of(1, 2), "", prompt + "log.txt" + note + prompt + "log.txt", true},
      {old, "log.txt\rnew.bin\r", old, data_of(1, 2), prompt + "log.txt" + note + prompt + "new.bin", true},
      {old, "log.txt\r\r", old, "", prompt + "log.txt" + note + prompt + "\r\n\r\n(Back in Terminal Mode)\r\n", false},
      // An empty file has nothing to lose.
      {"", "log.txt\r", data_of(1, 2), "", prompt + "log.txt\r\nSector 1 (0k) received\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    SetUp();
    term_config.xmodem_crc = 1;
    drive->write("log.txt", c.existing);
    queue_blocks(1, 2, true);
    peer.chunks.push_back("\x04");
    s->keys = c.keys;
    xmodem_receive_command();
    EXPECT_EQ(drive->read("log.txt"), c.log);
    EXPECT_EQ(drive->exists("new.bin") ? drive->read("new.bin") : "", c.other);
    EXPECT_EQ(s->sent, c.transfers ? "C" + ACKS(3) : "");
    EXPECT_EQ(s->screen.substr(0, c.shown.size()), c.shown);
  }
}

TEST_F(XmodemReceive, ANameTooLongForItsFieldIsCut) {
  std::string typed(70, 'n');
  peer.chunks = {xm_frame(1, xm_data(1), false), "\x04"};
  receive(typed);
  EXPECT_EQ(drive->read(std::string(59, 'n')), xm_data(1));
  EXPECT_FALSE(drive->exists(typed));
}

TEST_F(XmodemReceive, AFileThatCannotBeOpenedIsReported) {
  drive->write("locked.bin", "x");
  chmod((drive->path + "/locked.bin").c_str(), 0444);
  receive("locked.bin");
  EXPECT_NE(s->screen.find("Cant open locked.bin\r\n"), std::string::npos);
  EXPECT_EQ(s->sent, "");
  EXPECT_EQ(drive->read("locked.bin"), "x");
}

// 126 blocks fill the buffer: it goes to disk before the 126th ACK, and
// what arrived while the disk was written is dropped. A 127-block file is
// written in two pieces.
TEST_F(XmodemReceive, TheBufferGoesToDiskEvery126Blocks) {
  term_config.xmodem_crc = 1;
  queue_blocks(1, 127, true);
  peer.chunks.push_back("\x04");
  std::vector<size_t> size_at_ack;
  auto deliver = s->on_send;
  s->on_send = [&](Scripted& sc, uint8_t b) {
    if (b == 0x06) size_at_ack.push_back(drive->read("chunk.bin").size());
    deliver(sc, b);
  };
  receive("chunk.bin");
  EXPECT_EQ(drive->read("chunk.bin"), data_of(1, 127));
  ASSERT_EQ(size_at_ack.size(), 128u);
  EXPECT_EQ(size_at_ack[124], 0u);      // ACK of block 125
  EXPECT_EQ(size_at_ack[125], 16128u);  // ACK of block 126
  EXPECT_EQ(size_at_ack[126], 16128u);  // ACK of block 127
  EXPECT_EQ(size_at_ack[127], 16256u);  // ACK of EOT
  EXPECT_EQ(s->flushes, 2);             // at the start and after the disk write
}

TEST_F(XmodemReceive, Block256IsNumberedZeroAndARepeated255IsAcknowledgedAndDropped) {
  term_config.xmodem_crc = 1;
  queue_blocks(1, 255, true);
  peer.chunks.push_back(xm_frame(255, xm_data(255), true));  // our ACK was lost
  queue_blocks(256, 257, true);
  peer.chunks.push_back("\x04");
  receive("wrap.bin");
  EXPECT_EQ(drive->read("wrap.bin"), data_of(1, 257));
  EXPECT_EQ(s->sent, "C" + ACKS(255 + 1 + 2 + 1));
  EXPECT_NE(s->screen.find("Sector 256 (32k) received\rSector 257 (32k) received\r"), std::string::npos);
  EXPECT_EQ(count_of(s->screen, "Error"), 0);
}

TEST_F(XmodemReceive, CrcModeAsksForCAgainAfterABadFirstBlockAndNakLater) {
  term_config.xmodem_crc = 1;
  std::string bad1 = xm_frame(1, xm_data(1), true);
  bad1[40] ^= 0x10;
  std::string bad2 = xm_frame(2, xm_data(2), true);
  bad2.back() ^= 1;
  peer.chunks = {bad1, xm_frame(1, xm_data(1), true), bad2, xm_frame(2, xm_data(2), true), "\x04"};
  receive("crc.bin");
  EXPECT_EQ(s->sent, std::string("CC\x06\x15\x06\x06"));
  EXPECT_EQ(drive->read("crc.bin"), data_of(1, 2));
  EXPECT_NE(s->screen.find("\r\nError on sector 1\r\n"), std::string::npos);
  EXPECT_NE(s->screen.find("\r\nError on sector 2\r\n"), std::string::npos);
}

// Each fault costs one error and a NAK; the block is then taken again.
TEST_F(XmodemReceive, FaultyBlocksAreRefusedAndTakenAgain) {
  std::string sum = xm_frame(2, xm_data(2), false);
  sum.back() = static_cast<char>(sum.back() + 1);
  std::string garbled = xm_frame(2, xm_data(2), false);
  garbled[2] = 0;
  const std::string faults[] = {
      sum,                                           // wrong checksum
      garbled,                                       // number and complement disagree
      xm_frame(2, xm_data(2), false).substr(0, 70),  // cut short: a time-out inside the block
      "",                                            // silence: a time-out for the header
  };
  for (const std::string& fault : faults) {
    SetUp();
    peer.chunks = {xm_frame(1, xm_data(1), false), fault, xm_frame(2, xm_data(2), false), "\x04"};
    receive("fault.bin");
    EXPECT_EQ(drive->read("fault.bin"), data_of(1, 2)) << fault.size();
    EXPECT_EQ(s->sent, std::string("\x15\x06\x15\x06\x06")) << fault.size();
    EXPECT_EQ(count_of(s->screen, "\r\nError on sector 2\r\n"), 1) << fault.size();
  }
}

TEST_F(XmodemReceive, BytesBeforeTheHeaderAreSkipped) {
  peer.chunks = {"\r\nrx ready\r\n" + xm_frame(1, xm_data(1), false), "\x04"};
  receive("noise.bin");
  EXPECT_EQ(drive->read("noise.bin"), xm_data(1));
  EXPECT_EQ(count_of(s->screen, "Error"), 0);
}

// Block 2's SOH is spoiled on the line, and an EOT or a CAN is among
// its data bytes: the block is refused and taken again, the transfer
// does not end there.
TEST_F(XmodemReceive, EotOrCanInsideABlockWithASpoiledHeaderIsNoEnding) {
  for (char inside : {'\x04', '\x18'}) {
    SetUp();
    SCOPED_TRACE(static_cast<int>(inside));
    term_config.xmodem_crc = 1;
    std::string data = xm_data(2);
    data[5] = inside;
    std::string spoiled = xm_frame(2, data, true);
    spoiled[0] = '\x54';
    peer.chunks = {xm_frame(1, xm_data(1), true), spoiled, xm_frame(2, data, true), "\x04"};
    receive("spoiled.bin");
    EXPECT_EQ(drive->read("spoiled.bin"), xm_data(1) + data);
    EXPECT_EQ(s->sent, "C\x06\x15\x06\x06");
    EXPECT_EQ(count_of(s->screen, "\r\nError on sector 2\r\n"), 1);
    EXPECT_NE(s->screen.find("File Received Successfully"), std::string::npos);
  }
}

// Noise, then block 1 again (our ACK was lost): the EOT behind it is
// the end.
TEST_F(XmodemReceive, EotAfterNoiseAndARepeatedBlockEndsTheTransfer) {
  term_config.xmodem_crc = 1;
  peer.chunks = {xm_frame(1, xm_data(1), true), "\x7f\x7f" + xm_frame(1, xm_data(1), true), "\x04"};
  receive("again.bin");
  EXPECT_EQ(drive->read("again.bin"), xm_data(1));
  EXPECT_EQ(s->sent, "C" + ACKS(3));
  EXPECT_NE(s->screen.find("File Received Successfully"), std::string::npos);
}

TEST_F(XmodemReceive, ASilentSenderGetsElevenStartRequestsThenExcessiveErrors) {
  term_config.xmodem_crc = 1;
  receive("quiet.bin");
  EXPECT_EQ(s->sent, std::string(11, 'C'));
  EXPECT_EQ(count_of(s->screen, "\r\nError on sector 1\r\n"), 10);
  EXPECT_NE(s->screen.find("Terminating -- Excessive Errors\r\n"), std::string::npos);
  // Ten header waits of ten units (375 ms each at --clock=1).
  EXPECT_EQ(s->waited_us, 10LL * 10 * 375000);
  EXPECT_EQ(drive->read("quiet.bin"), "");
}

// Endings other than EOT keep what arrived, the buffered blocks included.
TEST_F(XmodemReceive, AbortedReceivesKeepTheBlocksThatArrived) {
  struct Case {
    const char* what;
    std::string after;  // what the sender does after block 3
    std::string keys;   // typed after the name
    std::string message;
    std::string sent_tail;  // what the receiver sent last
  };
  const Case cases[] = {
      {"cancel", "\x18", "", "Terminating -- Sender has Cancelled\r\n", "\x06"},
      {"phase", xm_frame(5, xm_data(5), false), "", "\r\nTerminating --  Phase Error\r\n", "\x06\x18\x18"},
      {"silence", "", "", "Terminating -- Excessive Errors\r\n", std::string(10, '\x15')},
  };
  for (const Case& c : cases) {
    SetUp();
    queue_blocks(1, 3, false);
    if (!c.after.empty()) peer.chunks.push_back(c.after);
    receive("part.bin", c.keys);
    EXPECT_EQ(drive->read("part.bin"), data_of(1, 3)) << c.what;
    EXPECT_NE(s->screen.find(c.message), std::string::npos) << c.what << "\n" << s->screen;
    EXPECT_EQ(s->sent.substr(s->sent.size() - c.sent_tail.size()), c.sent_tail) << c.what;
    EXPECT_EQ(count_of(s->screen, "Successfully"), 0) << c.what;
  }
}

// A signal during the receive: the blocks that arrived, still held in the
// buffer, reach the file before the program ends.
TEST_F(XmodemReceive, AForcedEndKeepsTheBlocksThatArrived) {
  queue_blocks(1, 3, false);  // then the sender falls silent
  bool saved = false;
  std::string on_disk;
  s->on_wait = [&](Scripted& sc, long) {
    if (saved || std::count(sc.sent.begin(), sc.sent.end(), '\x06') < 3) return;
    forced_exit_save();
    saved = true;
    on_disk = drive->read("out.bin");
    sc.line_gone = true;
  };
  receive("out.bin");
  ASSERT_TRUE(saved);
  EXPECT_EQ(on_disk, data_of(1, 3));
}

TEST_F(XmodemReceive, CarriageReturnAbortsAfterTheBlockAndCancelsTheSender) {
  queue_blocks(1, 5, false);
  peer.chunks.push_back("\x04");
  auto deliver = s->on_send;
  int acks = 0;
  s->on_send = [&](Scripted& sc, uint8_t b) {
    deliver(sc, b);
    if (b == 0x06 && ++acks == 2) sc.keys += "x\r";  // typed while block 3 arrives
  };
  receive("key.bin");
  EXPECT_NE(s->screen.find("Sector 3 (0k) received\r\r\nKEYBOARD ABORT DETECTED\r\n"), std::string::npos) << s->screen;
  EXPECT_EQ(s->sent, "\x15" + ACKS(3) + "\x18\x18");
  EXPECT_EQ(drive->read("key.bin"), data_of(1, 3));
}

TEST_F(XmodemReceive, AKeyOtherThanCarriageReturnIsDroppedAndTheTransferGoesOn) {
  queue_blocks(1, 3, false);
  peer.chunks.push_back("\x04");
  receive("other.bin", "abc");
  EXPECT_EQ(drive->read("other.bin"), data_of(1, 3));
  EXPECT_EQ(s->keys, "");
  EXPECT_EQ(count_of(s->screen, "ABORT"), 0);
}

// A full disk: the file size limit stands in for it.
class XmodemFullDisk : public XmodemReceive {
 protected:
  std::unique_ptr<FileSizeLimit> full;
  void limit(rlim_t bytes) { full = std::make_unique<FileSizeLimit>(bytes); }
  void TearDown() override {
    full.reset();
    XmodemReceive::TearDown();
  }
};

TEST_F(XmodemFullDisk, DuringTheTransferTheSenderIsCancelled) {
  queue_blocks(1, 130, false);
  peer.chunks.push_back("\x04");
  limit(10000);
  receive("full.bin");
  EXPECT_NE(s->screen.find("\r\n\r\n\a No Disk Space\r\n"), std::string::npos);
  EXPECT_EQ(s->sent, "\x15" + ACKS(125) + "\x18\x18");
  EXPECT_EQ(count_of(s->screen, "Successfully"), 0);
}

TEST_F(XmodemFullDisk, AtTheEndTheEotIsAcknowledgedButNoSuccessShown) {
  queue_blocks(1, 127, false);
  peer.chunks.push_back("\x04");
  limit(16200);
  receive("full.bin");
  EXPECT_NE(s->screen.find("\r\n\r\n\a No Disk Space\r\n"), std::string::npos);
  EXPECT_EQ(s->sent, "\x15" + ACKS(128));
  EXPECT_EQ(count_of(s->screen, "Successfully"), 0);
  EXPECT_EQ(drive->read("full.bin").size(), 16200u);
}

// A line gone for good (the program on it ended) waits no more: either
// command ends at once with its usual message.
TEST(XmodemLineGone, BothCommandsEndWithoutWaiting) {
  struct Case {
    void (*command)();
    const char* ending;
  };
  for (const Case& c : {Case{xmodem_receive_command, "Terminating -- Excessive Errors\r\n"},
                        Case{xmodem_send_command, "Remote System Not Responding\r\n"}}) {
    Scripted& s = install_scripted();
    TempDrive drive;
    reset_xmodem_state();
    drive.write("f.bin", "data");
    s.line_gone = true;
    s.keys = "f.bin\rf.bin\r";  // the receive asks again about the name in use
    c.command();
    EXPECT_NE(s.screen.find(c.ending), std::string::npos) << s.screen;
    EXPECT_EQ(s.waited_us, 0);
    EXPECT_EQ(xmodem_receiver.file, -1);
    EXPECT_EQ(xmodem_sender.file, -1);
    uninstall_scripted();
  }
}

TEST(XmodemRead, UnitsAreCountedTimeAndAWaitingKeyDoesNotEndThem) {
  Scripted& s = install_scripted();
  EXPECT_EQ(xmodem_read(1), XMODEM_TIMEOUT);
  EXPECT_EQ(s.waited_us, 375000);
  s.keys = "k";
  s.waited_us = 0;
  EXPECT_EQ(xmodem_read(10), XMODEM_TIMEOUT);
  EXPECT_EQ(s.waited_us, 3750000);
  EXPECT_EQ(s.keys, "k");
  s.waited_us = 0;
  s.timed_remote = {{2000000, "A"}};
  EXPECT_EQ(xmodem_read(10), 'A');
  EXPECT_EQ(s.waited_us, 2000000);
  uninstall_scripted();
}

}  // namespace
