// The XMODEM receiver against a scripted sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/command/command.h"
#include "kiv/terminal/capture.h"
#include "tests/kiv/xmodem/xmodem_peer.h"

namespace {

// Fixture for the receiver tests. The peer holds the sender's side as a list of chunks and hands
// out the next one when the receiver replies, so the order of chunks and the string in s->sent
// together describe the whole exchange.
class Receive : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  // Owned by the fixture: made in SetUp() and deleted in TearDown(). restart() keeps it, so files
  // from earlier cases of a table are still there.
  TempDrive* drive = nullptr;
  SenderPeer peer;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    reset_transfer_state();
    peer.install(*s);
  }
  void TearDown() override {
    // The file is closed before its drive is deleted, in case a test ended with it open.
    close_receive_file(0);
    delete drive;
    uninstall_scripted();
  }
  // A fresh line, peer and transfer state for the next case of a table.
  void restart() {
    // The new script has no hooks yet, so the fresh peer must be installed on it afterwards.
    // Options are reset too, which is why tables that reuse a file name set xfer_replace again
    // after this call.
    s = &install_scripted();
    peer = SenderPeer();
    peer.install(*s);
    reset_transfer_state();
  }
  int receive(const char* name) {
    char buf[64];
    // The name is copied because receive_files() is given writable strings. With its NUL it must
    // fit the 64 bytes.
    strcpy(buf, name);
    char* names[] = {buf};
    return receive_files(1, names);
  }
  // Ten CANs are one cancel sequence as the receiver sends it.
  const std::string cans = std::string(10, '\x18');
};

TEST_F(Receive, CrcFileOf300BlocksWrapsNumbersAndDropsTheDuplicateOf44) {
  options.xfer_crc = 0xFF;
  std::string expected;
  for (int n = 1; n <= 300; n++) {
    peer.chunks.push_back(xm_frame(n, xm_data(n), true));
    expected += xm_data(n);
  }
  peer.chunks.push_back(xm_frame(300, xm_data(300), true));  // travels as 44 again
  peer.chunks.push_back("\x04");
  EXPECT_EQ(receive("big.bin"), 0);
  EXPECT_EQ(drive->read("big.bin"), expected);
  // One C to start, then 302 ACKs: 300 blocks, the duplicate and the EOT. The duplicate is
  // acknowledged but not written, as the file comparison shows.
  EXPECT_EQ(s->sent, "C" + std::string(302, '\x06'));
  EXPECT_EQ(count_of(s->screen, "received dup Sector\n"), 1);
  EXPECT_NE(s->screen.find("Sector 300 error 0: received dup Sector"), std::string::npos);
}

TEST_F(Receive, SevenBitLineAcceptsBlock200AsNumber48h) {
  // With this mask the block numbers repeat after 128 and not after 256, and the data and the
  // checksum are cut to seven bits as well.
  options.xfer_mask = 0x7F;
  std::string expected;
  for (int n = 1; n <= 200; n++) {
    peer.chunks.push_back(xm_frame(n, xm_data(n, 128, 0x7F), false, 0x7F));
    expected += xm_data(n, 128, 0x7F);
  }
  // 200 is C8h; without its top bit it is 48h. Its complement is 37h, which has no top bit to
  // lose.
  ASSERT_EQ(peer.chunks.back()[1], 0x48);
  ASSERT_EQ(peer.chunks.back()[2], 0x37);
  peer.chunks.push_back("\x04");
  EXPECT_EQ(receive("seven.txt"), 0);
  EXPECT_EQ(drive->read("seven.txt"), expected);
  EXPECT_EQ(s->sent, "\x15" + std::string(201, '\x06'));
}

TEST_F(Receive, SilentSenderGetsFiveCsThenTwentyCansAndAClosedFileWithOneCtrlZ) {
  options.xfer_crc = 0xFF;
  EXPECT_EQ(receive("quiet.bin"), -1);
  // Five attempts, each a C that times out, and then two cancel sequences, 20 CANs in all.
  EXPECT_EQ(s->sent, "CCCCC" + cans + cans);
  // The file was created although no block came, and closing it after the failure adds the one ^Z.
  EXPECT_EQ(drive->read("quiet.bin"), "\x1A");
  EXPECT_EQ(count_of(s->screen, "Timeout\n"), 5);
  EXPECT_EQ(error_total, 5);
  EXPECT_FALSE(transfer_files.receive_open);
}

TEST_F(Receive, StxBlockAmongSohBlocksIsWrittenWhole) {
  // The 1024-byte block uses up one block number like the others, so the next frame is number 3,
  // while the sector count on the screen goes up by eight.
  peer.chunks = {xm_frame(1, xm_data(1), false), xm_frame(2, xm_data(2, 1024), false), xm_frame(3, xm_data(3), false),
                 "\x04"};
  EXPECT_EQ(receive("mixed.bin"), 0);
  EXPECT_EQ(drive->read("mixed.bin"), xm_data(1) + xm_data(2, 1024) + xm_data(3));
  EXPECT_NE(s->screen.find("Sector  10  1k"), std::string::npos);  // 1 + 8 + 1 sectors
}

TEST_F(Receive, PaddingOfTheLastBlockIsKept) {
  // 5 + 123 = 128, a full block. The receiver neither strips the ^Z padding nor adds a ^Z of its
  // own after a download that succeeds.
  std::string data = "hello" + std::string(123, '\x1A');
  peer.chunks = {xm_frame(1, data, false), "\x04"};
  EXPECT_EQ(receive("pad.txt"), 0);
  EXPECT_EQ(drive->read("pad.txt"), data);
}

TEST_F(Receive, OneCanCountsAsAnAttemptAndAGoodHeaderThenContinues) {
  options.xfer_crc = 0xFF;
  peer.chunks = {"\x18", xm_frame(1, xm_data(1), true), "\x04"};
  EXPECT_EQ(receive("can.bin"), 0);
  EXPECT_EQ(drive->read("can.bin"), xm_data(1));
  // The first C is answered by the CAN, which counts as a failed attempt and brings the second C.
  // The ACKs are for block 1 and the EOT.
  EXPECT_EQ(s->sent, std::string("CC\x06\x06"));
  EXPECT_EQ(error_total, 1);
}

TEST_F(Receive, CanCanCancels) {
  options.xfer_crc = 0xFF;
  peer.chunks = {"\x18\x18"};
  EXPECT_EQ(receive("cc.bin"), -1);
  // The error number is 1 because the first CAN was already counted as error 0; the second one
  // cancels.
  EXPECT_NE(s->screen.find("Sector   0 error 1: Sender CANcelled\n"), std::string::npos);
  EXPECT_EQ(s->sent, "CC" + cans);  // the reply went again after the first CAN
}

TEST_F(Receive, FirstBlockCrcErrorIsAnsweredWithCAgainLaterErrorsWithNak) {
  options.xfer_crc = 0xFF;
  std::string bad1 = xm_frame(1, xm_data(1), true);
  // Index 10 is data byte 7, behind the three header bytes. One flipped bit spoils the CRC and
  // leaves the block number intact.
  bad1[10] ^= 1;
  std::string bad2 = xm_frame(2, xm_data(2), true);
  bad2[10] ^= 1;
  peer.chunks = {bad1, xm_frame(1, xm_data(1), true), bad2, xm_frame(2, xm_data(2), true), "\x04"};
  EXPECT_EQ(receive("crc.bin"), 0);
  // In order: the opening C, C for the bad block 1, ACK, NAK for the bad block 2, ACK, and ACK for
  // the EOT. Until a block has been accepted, C takes the place of NAK.
  EXPECT_EQ(s->sent, std::string("CC\x06\x15\x06\x06"));
  EXPECT_EQ(count_of(s->screen, "Bad CRC=0"), 2);
  EXPECT_EQ(drive->read("crc.bin"), xm_data(1) + xm_data(2));
}

// Each faulty block is reported, answered with NAK and retried.
TEST_F(Receive, FaultyBlocksAreReportedAndRetried) {
  struct Case {
    std::string bad;
    std::string message;
  };
  std::string garbled = xm_frame(2, xm_data(2), false);
  // Block 2 carries FDh as its complement, so 0 cannot match.
  garbled[2] = 0;
  std::string sum = xm_frame(2, xm_data(2), false);
  sum.back() = static_cast<char>(sum.back() + 1);
  // Gets the right checksum back from the altered one. The cast to uint8_t undoes a wrap from FFh
  // to 0 and keeps the octal text free of a sign.
  uint8_t cx = static_cast<uint8_t>(sum.back() - 1);
  char checksum_text[64];
  snprintf(checksum_text, sizeof checksum_text, "Checksum Bad rx=0%o cx=0%o\n", static_cast<uint8_t>(sum.back()), cx);
  // A checksum frame is 3 + 128 + 1 = 132 bytes; with 60 of them the receiver runs out of time
  // inside the block.
  std::string cut = xm_frame(2, xm_data(2), false).substr(0, 60);
  // The messages say sector 1 because one sector has been accepted when the faulty block 2
  // arrives.
  const Case cases[] = {
      {garbled, "Sector   1 error 0: Sector number garbled\n"},
      {sum, std::string("Sector   1 error 0: ") + checksum_text},
      {cut, "Sector   1 error 0: Timeout\n"},
      {"\x7F", "Sector   1 error 0: Got 0177 sector header\n"},
  };
  for (const Case& c : cases) {
    restart();
    // The cases all write fault.bin, and without this the second one would stop at the question
    // about the existing file.
    options.xfer_replace = 0xFF;
    peer.chunks = {xm_frame(1, xm_data(1), false), c.bad, xm_frame(2, xm_data(2), false), "\x04"};
    EXPECT_EQ(receive("fault.bin"), 0) << c.message;
    EXPECT_NE(s->screen.find(c.message), std::string::npos) << s->screen;
    // NAK to start, ACK for block 1, NAK for the fault, ACK for the good block 2 and ACK for the
    // EOT.
    EXPECT_EQ(s->sent, std::string("\x15\x06\x15\x06\x06")) << c.message;
    EXPECT_EQ(drive->read("fault.bin"), xm_data(1) + xm_data(2)) << c.message;
  }
}

// A disk that fills is reported and the file fails, whether the blocks
// that do not fit come in the middle or only with the last write before
// EOT: the end of the file is never acknowledged.
TEST_F(Receive, FullDiskFailsTheFileBeforeItsEndIsAcknowledged) {
  // Writes are 16 KiB. With 40 blocks of 1 KiB and a 20 KiB limit the first write fits and the
  // second fails in the middle of the file. 10 and 3 blocks do not fill one write, so theirs fails
  // at the end.
  struct Case {
    int blocks;
    rlim_t limit;
  } cases[] = {{40, 20 * 1024}, {10, 4 * 1024}, {3, 2 * 1024}};
  for (const Case& c : cases) {
    s->sent.clear();
    s->screen.clear();
    peer.chunks.clear();
    options.xfer_crc = 0xFF;
    for (int n = 1; n <= c.blocks; n++) peer.chunks.push_back(xm_frame(n, xm_data(n, 1024), true));
    peer.chunks.push_back("\x04");
    int result;
    {
      // The limit is bound to this inner block, so it is gone again before the checks below run.
      FileSizeLimit limit(c.limit);
      // The block count is part of the name, so each case gets a new file and no question is
      // asked.
      result = receive(("full" + std::to_string(c.blocks) + ".bin").c_str());
    }
    EXPECT_EQ(result, -1) << c.blocks;
    EXPECT_NE(s->screen.find("Disk Full"), std::string::npos) << c.blocks;
    // At most one ACK for each block. One more could only be the answer to the EOT, which would
    // tell the sender that the file had arrived.
    EXPECT_LE(count_of(s->sent, "\x06"), c.blocks) << c.blocks << ": EOT acknowledged";
    EXPECT_NE(s->sent.find(cans), std::string::npos) << c.blocks;
    EXPECT_FALSE(transfer_files.receive_open) << c.blocks;
  }
}

// A lost SOH leaves block 4's number, 04h, where a header belongs: the
// bytes after it show it was no EOT, so the block is asked for again.
TEST_F(Receive, EotFollowedByMoreBytesIsALostHeaderNotTheEnd) {
  struct Case {
    const char* what;
    bool crc;
    std::vector<std::string> tail;  // after blocks 1 to 3
    int blocks;                     // in the file
    std::string sent_tail;          // the receiver's replies after block 3's ACK
  };
  std::string full4 = xm_frame(4, xm_data(4), false);
  std::string full4c = xm_frame(4, xm_data(4), true);
  // Without its SOH the frame begins 04 FB and then the data, so the 04 is not taken as the end.
  // The replies are NAK, ACK for the repeated block and ACK for the real EOT. A second EOT right
  // behind the first is no sign of a lost header: one ACK and the file ends.
  const Case cases[] = {
      {"checksum, SOH of block 4 lost", false, {full4.substr(1), full4, "\x04"}, 4, "\x15\x06\x06"},
      {"crc, SOH of block 4 lost", true, {full4c.substr(1), full4c, "\x04"}, 4, "\x15\x06\x06"},
      {"EOT sent twice at once", false, {"\x04\x04"}, 3, "\x06"},
  };
  for (const Case& c : cases) {
    restart();
    options.xfer_replace = 0xFF;
    options.xfer_crc = c.crc ? 0xFF : 0;
    std::string expected;
    for (int n = 1; n <= 3; n++) peer.chunks.push_back(xm_frame(n, xm_data(n), c.crc));
    for (const std::string& t : c.tail) peer.chunks.push_back(t);
    for (int n = 1; n <= c.blocks; n++) expected += xm_data(n);
    EXPECT_EQ(receive("lost.bin"), 0) << c.what;
    EXPECT_EQ(drive->read("lost.bin"), expected) << c.what;
    EXPECT_EQ(s->sent, std::string(c.crc ? "C" : "\x15") + "\x06\x06\x06" + c.sent_tail) << c.what;
    if (c.blocks == 4) {
      EXPECT_NE(s->screen.find("Sector   3 error 0: Got 04 sector header\n"), std::string::npos) << s->screen;
    }
  }
}

TEST_F(Receive, ABlockTheDiskRefusesAbortsTheDownload) {
  for (int n = 1; n <= 10; n++) peer.chunks.push_back(xm_frame(n, xm_data(n), false));
  peer.chunks.push_back("\x04");
  int r;
  {
    // Ten blocks are 1280 bytes, and the limit lets 512 of them through.
    FileSizeLimit limit(512);
    r = receive("full.bin");
  }
  EXPECT_EQ(r, -1);
  EXPECT_NE(s->screen.find("\nDisk Full\n"), std::string::npos);
  // Blocks are written 16 KiB at a time: all ten are acknowledged, the
  // failed write stops the file before its EOT is.
  EXPECT_EQ(s->sent, "\x15" + std::string(10, '\x06') + cans);
  EXPECT_FALSE(transfer_files.receive_open);
  std::string expected;
  // 512 / 128 = 4: what fitted stays in the file. No ^Z follows these blocks, since the file is
  // already at its limit.
  for (int n = 1; n <= 4; n++) expected += xm_data(n);
  EXPECT_EQ(drive->read("full.bin"), expected);
}

// The header of the first block, and of every 128th after it, is waited
// for 130 ticks; the others 50. A block 12.5 s late shows which.
TEST_F(Receive, FirstHeaderOfEach128BlocksIsWaitedForLonger) {
  struct Case {
    // Blocks 1 and 129 come when 0 and 128 blocks have been accepted, and they get the long wait.
    // Blocks 2 and 128 stand just beyond and just before those points and time out.
    int late_block;
    bool timeouts;
  } cases[] = {{1, false}, {2, true}, {128, true}, {129, false}};
  for (const Case& c : cases) {
    // restart() is not used because the sender here is the hook below, not the peer.
    s = &install_scripted();
    reset_transfer_state();
    options.xfer_replace = 0xFF;
    std::deque<std::string> chunks;
    for (int n = 1; n <= 130; n++) chunks.push_back(xm_frame(n, xm_data(n), false));
    chunks.push_back("\x04");
    int delivered = 0;
    s->on_send = [&](Scripted& sc, uint8_t b) {
      // A late block that is still on its way holds back the others. Without this the NAK sent
      // after the time-out would release the next block ahead of it.
      if ((b != 0x15 && b != 0x06) || chunks.empty() || !sc.timed_remote.empty()) return;
      // Counted before the comparison, so the first block delivered is number 1.
      if (++delivered == c.late_block)
        sc.timed_remote.emplace_back(sc.waited_us + 12500000, chunks.front());
      else
        sc.remote += chunks.front();
      chunks.pop_front();
    };
    EXPECT_EQ(receive("late.bin"), 0) << c.late_block;
    EXPECT_EQ(s->screen.find("Timeout") != std::string::npos, c.timeouts) << c.late_block;
  }
}

// A line gone for good, or ^X typed while a header is awaited, ends the
// download at that read: no string of time-outs first.
TEST_F(Receive, LineGoneOrCtrlXEndsTheDownloadAtOnce) {
  struct Case {
    const char* what;
    bool gone;
    const char* message;
  } cases[] = {{"line gone", true, "\nLine gone\n"}, {"^X typed", false, ""}};
  for (const Case& c : cases) {
    s = &install_scripted();
    reset_transfer_state();
    options.xfer_replace = 0xFF;
    std::deque<std::string> chunks = {xm_frame(1, xm_data(1), false), xm_frame(2, xm_data(2), false)};
    s->on_send = [&chunks, &c](Scripted& sc, uint8_t b) {
      if (b != 0x15 && b != 0x06) return;
      if (!chunks.empty()) {
        sc.remote += chunks.front();
        chunks.pop_front();
      } else if (c.gone) {
        // Reached on the reply after the last chunk, the ACK of block 2, so the line goes while
        // the third header is awaited.
        sc.line_gone = true;
      }
    };
    long long stop_at = 0;
    s->on_wait = [&c, &stop_at](Scripted& sc, long) {
      // Three bytes sent means NAK, ACK, ACK: both blocks are in. The ^X is then due 2 s of
      // counted time later, and the test for 0 keeps that moment from being moved on at each wait.
      if (!c.gone && sc.sent.size() == 3 && stop_at == 0) stop_at = sc.waited_us + 2000000;
      if (stop_at && sc.waited_us >= stop_at && sc.keys.empty()) sc.keys = "\x18";
    };
    EXPECT_EQ(receive("gone.bin"), -1) << c.what;
    // Leaves less than a second after the ^X. One header time-out would already take longer than
    // this.
    EXPECT_LT(s->waited_us, 3000000) << c.what;
    EXPECT_EQ(s->screen.find("Timeout"), std::string::npos) << c.what;
    if (*c.message) {
      EXPECT_NE(s->screen.find(c.message), std::string::npos) << c.what;
    }
    // The cancel sequence is sent in both cases, even when the line has gone.
    EXPECT_EQ(s->sent, "\x15\x06\x06" + cans) << c.what;
    EXPECT_EQ(drive->read("gone.bin"), xm_data(1) + xm_data(2) + "\x1A") << c.what;
  }
}

// A signal while the sender is quiet: the blocks accepted so far, still
// held for one larger write, reach the file before it is closed.
TEST_F(Receive, AForcedEndKeepsTheBlocksThatArrived) {
  options.xfer_replace = 0xFF;
  peer.chunks = {xm_frame(1, xm_data(1), false), xm_frame(2, xm_data(2), false), xm_frame(3, xm_data(3), false)};
  bool saved = false;
  std::string on_disk;
  s->on_wait = [&](Scripted& sc, long) {
    // Waits for the third ACK and then acts once; saved stops a second run while the receiver is
    // still finishing.
    if (saved || std::count(sc.sent.begin(), sc.sent.end(), '\x06') < 3) return;
    forced_exit_save();
    saved = true;
    // Read inside the hook, before receive() has returned, so the content must come from
    // forced_exit_save() and not from the normal close at the end.
    on_disk = drive->read("part.bin");
    // Ends the download, which would otherwise go on waiting for a fourth block.
    sc.line_gone = true;
  };
  EXPECT_EQ(receive("part.bin"), -1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(on_disk, xm_data(1) + xm_data(2) + xm_data(3) + "\x1A");
}

TEST_F(Receive, BlockOutOfSequenceIsASyncError) {
  // After block 1 the receiver takes 2, or 1 again as a duplicate. 5 is neither, and the download
  // ends without asking for the block again.
  peer.chunks = {xm_frame(1, xm_data(1), false), xm_frame(5, xm_data(5), false)};
  EXPECT_EQ(receive("sync.bin"), -1);
  EXPECT_NE(s->screen.find(" Sync Error: got 5\n"), std::string::npos);
  EXPECT_EQ(drive->read("sync.bin"), xm_data(1) + "\x1A");
  // Skips the opening NAK and the ACK for block 1.
  EXPECT_EQ(s->sent.substr(2), cans);
}

TEST_F(Receive, CtrlXStopsBeforeTheNextRead) {
  s->keys = "\x18";
  EXPECT_EQ(receive("x.bin"), -1);
  // The key was there before the first read, so not even the opening NAK goes out.
  EXPECT_EQ(s->sent, cans);
}

TEST_F(Receive, BatchTakesNamesShowsTheNoteAndEndsOnAnEmptyPathname) {
  options.xfer_batch = 0xFF;
  // "" where the sender waits: after block 0's ACK and after the EOT's ACK.
  peer.chunks = {xm_pathname("one.txt", "1234"),
                 "",
                 xm_frame(1, xm_data(1), true),
                 "\x04",
                 "",
                 xm_pathname("B:\\up\\..\\two.txt"),
                 "",
                 xm_frame(1, xm_data(9), true),
                 "\x04",
                 "",
                 xm_pathname("")};
  // No names are passed; they come from the pathname blocks. The drive and directories of the
  // second one are removed, and its data blocks are numbered from 1 again.
  EXPECT_EQ(receive_files(0, nullptr), 0);
  EXPECT_EQ(drive->read("one.txt"), xm_data(1));
  EXPECT_EQ(drive->read("two.txt"), xm_data(9));
  EXPECT_NE(s->screen.find("Receiving in Batch Mode\n"), std::string::npos);
  EXPECT_NE(s->screen.find("1234 'one.txt' "), std::string::npos);
  // C for block 0, ACK, C for the data, ACK, ACK at EOT; twice; C and ACK at the end.
  std::string per_file = std::string("C\x06") + "C\x06\x06";
  EXPECT_EQ(s->sent, per_file + per_file + "C\x06");
}

// A pathname block from the bytes of a literal (NULs included), padded
// with NULs to 128.
template <size_t N>
std::string block0(const char (&text)[N]) {
  // N counts the NUL that the compiler adds, so N - 1 keeps the NULs written in the literal and
  // drops that one.
  std::string d(text, N - 1);
  d.resize(128, '\0');
  return xm_frame(0, d, true);
}

// With a length after the name the file is cut to it; without one (or
// with text that is no length) every block is kept whole.
TEST_F(Receive, BatchCutsEachFileToTheLengthItsPathnameGives) {
  struct Case {
    std::string pathname;
    std::string name;
    std::vector<std::string> blocks;
    std::string kept;
  };
  std::string b1 = xm_data(1), b2 = xm_data(2), b3 = xm_data(3), big = xm_data(4, 1024);
  // 300 = 128 + 128 + 44, so the third block is cut to 44 bytes; 256 ends exactly on a block and
  // the third is dropped whole; 0 leaves an empty file. A length of 1234 with 128 bytes received
  // adds nothing. 12ab and a length behind a space do not count as lengths.
  const Case cases[] = {
      {block0("k1.bin\0"
              "300 15313552757 100644 0 1 300\0"),
       "k1.bin",
       {b1, b2, b3},
       b1 + b2 + b3.substr(0, 44)},
      {block0("k2.bin\0"
              "256\0"),
       "k2.bin",
       {b1, b2, b3},
       b1 + b2},
      {block0("k3.bin\0"
              "0\0"),
       "k3.bin",
       {b1},
       ""},
      {block0("k4.bin\0"
              "200 x\0"),
       "k4.bin",
       {big},
       big.substr(0, 200)},
      {block0("k5.bin\0"
              "1234\0"),
       "k5.bin",
       {b1},
       b1},
      {block0("k6.bin\0"), "k6.bin", {b1, b2}, b1 + b2},
      {block0("k7.bin\0"
              "12ab 5\0"),
       "k7.bin",
       {b1},
       b1},
      {block0("k8.bin\0"
              " 12\0"),
       "k8.bin",
       {b1},
       b1},
  };
  options.xfer_batch = 0xFF;
  // The cases run as one batch, so a length left over from one file would spoil the next. k6,
  // which gives none, comes right after k5 with 1234.
  for (const Case& c : cases) {
    peer.chunks.push_back(c.pathname);
    peer.chunks.push_back("");
    int n = 1;
    for (const std::string& b : c.blocks) peer.chunks.push_back(xm_frame(n++, b, true));
    peer.chunks.push_back("\x04");
    peer.chunks.push_back("");
  }
  // This literal is a single NUL, so the block is all zeros: an empty name, which ends the batch.
  peer.chunks.push_back(block0("\0"));
  EXPECT_EQ(receive_files(0, nullptr), 0) << s->screen;
  for (const Case& c : cases) EXPECT_EQ(drive->read(c.name), c.kept) << c.name;
}

TEST_F(Receive, AnnouncedLength) {
  struct Case {
    // The strings are built with an explicit size, because a plain literal would end at its first
    // NUL. In the first one a, NUL, 24 characters and NUL make 27.
    std::string block;
    // Fifteen digits are still taken and sixteen are not. The digits must be followed by a space,
    // a NUL or the end of the block, so 5- gives no length.
    long long length;
  } cases[] = {
      {std::string("a\0"
                   "60000 15313552757 100644\0",
                   27),
       60000},
      {std::string("a\0"
                   "8901\0",
                   8),
       8901},
      {std::string("a\0"
                   "999999999999999\0",
                   18),
       999999999999999LL},
      {std::string("a\0"
                   "9999999999999999\0",
                   19),
       XM_LENGTH_UNKNOWN},
      {std::string("a\0"
                   "\0",
                   3),
       XM_LENGTH_UNKNOWN},
      {std::string("a\0"
                   "-5\0",
                   5),
       XM_LENGTH_UNKNOWN},
      {std::string("a\0"
                   "5-\0",
                   5),
       XM_LENGTH_UNKNOWN},
      {std::string("a\0"
                   "77",
                   4),
       77},  // the block ends behind the digits
      {std::string("a", 1), XM_LENGTH_UNKNOWN},
  };
  for (const Case& c : cases) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.block.data());
    // The size is passed along because a block need not hold a NUL behind the name or the digits,
    // as the last two cases show.
    EXPECT_EQ(announced_length(bytes, static_cast<int>(c.block.size())), c.length) << c.block.size();
  }
}

TEST_F(Receive, BatchOnASevenBitLineUsesChecksums) {
  options.xfer_batch = 0xFF;
  options.xfer_mask = 0x7F;
  options.xfer_crc = 0xFF;
  std::string zero(128, '\0');
  peer.chunks = {xm_frame(0, zero, false, 0x7F)};
  EXPECT_EQ(receive_files(0, nullptr), 0);
  // The opening byte is NAK and not C: the seven-bit mask outweighs both batch mode and xfer_crc.
  // The ACK answers the empty pathname.
  EXPECT_EQ(s->sent, "\x15\x06");
}

TEST_F(Receive, BatchPathnameThatWouldLeaveTheDirectoryIsRefused) {
  options.xfer_batch = 0xFF;
  peer.chunks = {xm_pathname("sub/..")};
  EXPECT_EQ(receive_files(0, nullptr), -1);
  EXPECT_NE(s->screen.find("Illegal pathname '..'\n"), std::string::npos);
  // Block 0 arrived intact and is acknowledged first. The name is judged after that, and the
  // refusal goes out as a cancel sequence.
  EXPECT_EQ(s->sent, std::string("C\x06") + cans);
}

TEST_F(Receive, ExistingFileStillAsksAndQuitAborts) {
  options.xfer_batch = 0xFF;
  drive->write("keep.txt", "old");
  bool typed = false;  // q, typed once the question shows
  s->on_wait = [&typed](Scripted& sc, long) {
    // The key is held back until the question is on the screen, so it is not there for an earlier
    // read to take. typed makes sure that it is sent once.
    if (!typed && sc.screen.find("(r/a/q)??") != std::string::npos) {
      sc.keys = "q";
      typed = true;
    }
  };
  // The path is cut to keep.txt, which then meets the file that already exists.
  peer.chunks = {xm_pathname("../keep.txt")};
  EXPECT_EQ(receive_files(0, nullptr), -1);
  EXPECT_EQ(drive->read("keep.txt"), "old");
  EXPECT_NE(s->screen.find("Exists"), std::string::npos);
}

// A download that fails before its own file is open leaves the capture
// file in the slot alone: still open, its unwritten text still to come.
TEST_F(Receive, AbortBeforeTheDownloadOpensLeavesTheCaptureFileOpen) {
  drive->write("have.txt", "old");
  struct Case {
    bool batch;
    const char* name;
  };
  // Two ways to fail early: in batch mode the peer has no chunks and no pathname comes; with
  // have.txt the question about the existing file is answered with q.
  const Case cases[] = {{true, ""}, {false, "have.txt"}};
  for (const Case& c : cases) {
    restart();
    ASSERT_EQ(allocate_capture(), 0);
    reset_capture();
    char capture_name[] = "CALL.LOG";
    // CALL.LOG is left over from the first case, so the second could not open it without a
    // question. The option is cleared again below, because have.txt has to raise that question.
    options.xfer_replace = 0xFF;
    ASSERT_EQ(open_capture(capture_name), 0);
    options.xfer_replace = 0;
    // Puts the text straight into the capture buffer without writing it out, so it would be lost
    // if the failed download had reset or closed the capture.
    for (const char* p = "before\n"; *p; p++) *capture.write_pos++ = static_cast<uint8_t>(*p);
    s->on_wait = [](Scripted& sc, long) {
      if (sc.keys.empty() && sc.screen.find("(r/a/q)??") != std::string::npos) sc.keys = "q";
    };
    options.xfer_batch = c.batch ? 0xFF : 0;
    EXPECT_EQ(c.batch ? receive_files(0, nullptr) : receive(c.name), -1) << c.batch;
    EXPECT_TRUE(transfer_files.receive_open) << c.batch;
    EXPECT_STREQ(transfer_files.receive_name, "CALL.LOG");
    // Writes the text that was held back. It ends up in CALL.LOG with its LF turned into CR LF,
    // and the close adds the ^Z.
    dump_capture();
    close_receive_file(1);
    EXPECT_EQ(drive->read("CALL.LOG"), "before\r\n\x1A") << c.batch;
    EXPECT_EQ(drive->read("have.txt"), "old");
  }
}

TEST(BatchFileName, KeepsTheLastComponentAndRefusesTheRest) {
  struct Case {
    std::string block;
    int result;
    std::string name;
  };
  // The part after the last slash, backslash or colon is the name. It is filled in even when it is
  // refused, with the bell shown as a question mark. Names that begin with a dot are refused,
  // while one at the end is accepted. 255 characters fit; 256 are cut to 255 and refused.
  const Case cases[] = {
      {std::string("hello.txt\0"
                   "12 34",
                   16),
       0, "hello.txt"},
      {"../../etc/passwd", 0, "passwd"},
      {"C:\\DOS\\CONFIG.SYS", 0, "CONFIG.SYS"},
      {"A:x.c", 0, "x.c"},
      {"/abs/path/file", 0, "file"},
      {"dir/", -1, ""},
      {".", -1, "."},
      {"..", -1, ".."},
      {"a\\..", -1, ".."},
      {"...", -1, "..."},
      {".profile", -1, ".profile"},
      {"home/u/.ssh/.x", -1, ".x"},
      {"a.b.", 0, "a.b."},
      {"a*b", -1, "a*b"},
      {"q?", -1, "q?"},
      {"bell\a", -1, "bell?"},
      {std::string(256, 'n'), -1, std::string(255, 'n')},
      {std::string(255, 'n'), 0, std::string(255, 'n')},
  };
  for (const Case& c : cases) {
    char name[BATCH_NAME_MAX + 1];
    std::string block = c.block;
    // Pads the block with NULs to a full 1024 bytes, so these names end at a NUL and not at the
    // length.
    block.resize(1024, '\0');
    int r = batch_file_name(reinterpret_cast<const uint8_t*>(block.data()), 1024, name, sizeof name);
    EXPECT_EQ(r, c.result) << c.block;
    EXPECT_EQ(std::string(name), c.name) << c.block;
  }
  // A block without a NUL ends at its length.
  std::string full(128, 'z');
  char name[BATCH_NAME_MAX + 1];
  // The 128 bytes are all name, so the length passed in has to stop the scan.
  EXPECT_EQ(batch_file_name(reinterpret_cast<const uint8_t*>(full.data()), 128, name, sizeof name), 0);
  EXPECT_EQ(std::string(name), full);
}

}  // namespace
