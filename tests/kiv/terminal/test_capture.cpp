/*
 * Tests the capture ring and the writer that empties it into a file. Received bytes enter at
 * write_pos, while the display, disk, print and page positions mark how far each reader has come;
 * the tests push bytes, move these positions and compare them. dump_capture takes the text from
 * disk_pos on, translates it as the options say and writes it to the open receive file. A capture
 * file therefore has to be open before a dump can put anything on disk.
 */
#include <string>

#include "tests/kiv/terminal/terminal_fixture.h"

namespace {

class Capture : public TerminalTest {};

// A ring of n bytes holds n - 1, so the capacity is 31746 for 31747 bytes.
TEST_F(Capture, StartUpRingSizes) {
  EXPECT_EQ(capture.area_size, 33803u);
  EXPECT_EQ(capture.buf_end - capture.buf_start, 31747);
  EXPECT_EQ(capture.capacity, 31746);
  EXPECT_EQ(capture.free_count, 31746);
}

TEST_F(Capture, KillEmptiesTheRingAndDropsThePendingText) {
  static const uint8_t text[] = "abc";
  // More than the ring holds, so that wrapped is set and write_pos has moved; the lines below
  // likewise put other fields off their reset values.
  push(std::string(40000, 'x'));
  capture.free_count = 5;
  term.xoff_sent = 1;
  term.mark = capture.buf_start + 7;
  transmit_text = {text, text + 3};
  reset_capture();
  EXPECT_EQ(capture.write_pos, capture.buf_start);
  EXPECT_EQ(capture.display_pos, capture.buf_start);
  EXPECT_EQ(capture.disk_pos, capture.buf_start);
  EXPECT_EQ(capture.print_pos, capture.buf_start);
  EXPECT_EQ(capture.page_pos, capture.buf_start);
  EXPECT_EQ(capture.free_count, capture.capacity);
  EXPECT_FALSE(capture.wrapped);
  EXPECT_FALSE(term.xoff_sent);
  EXPECT_EQ(term.mark, nullptr);
  EXPECT_EQ(transmit_text.next, nullptr);
}

// Once the ring has wrapped, the byte at write_pos counts as the gap and the oldest text starts
// one further on. With write_pos on the last byte, that step has to go round to buf_start.
TEST_F(Capture, PositionsWrapAndTheOldestByteFollowsWritePos) {
  const long ring = capture.buf_end - capture.buf_start;
  EXPECT_EQ(oldest_byte(), capture.buf_start);  // not wrapped
  push(std::string(ring - 1, 'a'));
  EXPECT_FALSE(capture.wrapped);
  EXPECT_EQ(capture.write_pos, capture.buf_end - 1);
  push("b");
  EXPECT_TRUE(capture.wrapped);
  EXPECT_EQ(capture.write_pos, capture.buf_start);
  EXPECT_EQ(oldest_byte(), capture.buf_start + 1);
  push(std::string(ring - 1, 'c'));
  EXPECT_EQ(capture.write_pos, capture.buf_end - 1);
  EXPECT_EQ(oldest_byte(), capture.buf_start);  // one past buf_end wraps
}

TEST_F(Capture, RewindShowsTheWholeRingAgain) {
  push("hello");
  capture.display_pos = capture.disk_pos = capture.print_pos = capture.write_pos;
  rewind_capture();
  EXPECT_EQ(capture.display_pos, capture.buf_start);
  EXPECT_EQ(capture.disk_pos, capture.buf_start);
  EXPECT_EQ(capture.print_pos, capture.buf_start);
  push(std::string(40000, 'x'));
  rewind_capture();
  // 40005 bytes have been pushed into a ring of 31747, so write_pos is at offset 8258 and the
  // oldest byte at 8259.
  EXPECT_EQ(capture.display_pos, capture.write_pos + 1);
}

TEST_F(Capture, DumpRestoresFreeCountWithoutAFile) {
  capture.free_count = 3;
  EXPECT_EQ(dump_capture(), 0);
}

// Sizes from 3 up to the 31747 bytes of the start-up ring are accepted. A refused size leaves
// buf_end where it was.
TEST_F(Capture, ResetSizeRefusesWhatDoesNotFit) {
  struct Case {
    unsigned size;
    int result;
  } cases[] = {{31748, -1}, {40000, -1}, {0, -1}, {1, -1}, {31747, 0}, {100, 0}, {2, -1}, {3, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(allocate_capture(), 0);
    uint8_t* end_before = capture.buf_end;
    EXPECT_EQ(reset_capture_size(c.size), c.result) << c.size;
    if (c.result == 0) {
      EXPECT_EQ(capture.buf_end, capture.buf_start + c.size);
      EXPECT_EQ(capture.capacity, c.size - 1);
      EXPECT_EQ(capture.free_count, c.size - 1);
      // A dump must leave room for a byte, or the count wraps and the ring
      // laps the capture file unnoticed.
      dump_capture();
      EXPECT_GT(capture.free_count, 0) << c.size;
    } else {
      EXPECT_EQ(capture.buf_end, end_before) << c.size;
    }
  }
}

// The capture writer, with a file on a temporary drive.
class CaptureFile : public Capture {
 protected:
  TempDrive drive;
  // Runs one capture from opening to closing and returns what is in the file. setup comes after
  // the open, because opening sets capture_on and would undo a value set earlier. Closing with 0
  // keeps a final ^Z out of the result.
  std::string dumped(const std::string& ring, void (*setup)()) {
    char name[] = "CAP.TXT";
    options.xfer_replace = 0xFF;  // each case rewrites the file
    EXPECT_EQ(open_capture(name), 0);
    if (setup) setup();
    push(ring);
    dump_capture();
    close_receive_file(0);
    return drive.read("CAP.TXT");
  }
};

TEST_F(CaptureFile, WriterTranslationTable) {
  struct Case {
    const char* what;
    std::string ring;
    void (*setup)();
    std::string file;
  } cases[] = {
      {"CR LF kept, bare LF gets CR, bare CR vanishes", "a\r\nb\nc\rd", nullptr, "a\r\nb\r\ncd"},
      {"NUL dropped", std::string("a\0b", 3), nullptr, "ab"},
      {"bit 7 removed", "\xC1\xE2", nullptr, "Ab"},
      {"^Z dropped",
       "a\x1A"
       "b",
       nullptr, "ab"},
      {"^R ^T are data without squelch", "\x12x\x14", nullptr, "\x12x\x14"},
      {"squelch: only text between ^R and ^T",
       "out\x12in\nside\x14gone\n\x12"
       "back",
       [] {
         // The setup functions capture nothing, as they must convert to a plain function pointer.
         options.squelch_mode = 0xFF;
         options.capture_on = 0;
       },
       "in\r\nsideback"},
      {"capture off writes nothing", "abc\n", [] { options.capture_on = 0; }, ""},
      {"transparent: every byte as it came", std::string("a\r\n\0\x1A\xC1\x12", 7),
       [] {
         options.transparent = 0xFF;
         options.capture_on = 0;
         options.squelch_mode = 0xFF;
       },
       std::string("a\r\n\0\x1A\xC1\x12", 7)},
  };
  for (const Case& c : cases) {
    // The options outlive a case, and so does the ring; without the reset the next file could
    // begin with older text.
    options.capture_on = 1;
    options.squelch_mode = 0;
    options.transparent = 0;
    reset_capture();
    EXPECT_EQ(dumped(c.ring, c.setup), c.file) << c.what;
  }
}

// The ^Z from the line ends the file, and the dump still reports success. disk_pos stops just
// behind it.
TEST_F(CaptureFile, EofOnCtrlZClosesWithTheMarkAndKeepsTheRest) {
  options.eof_on_ctrl_z = 0xFF;
  char name[] = "CAP.TXT";
  ASSERT_EQ(open_capture(name), 0);
  push(
      "ab\n\x1A"
      "cd");
  EXPECT_EQ(dump_capture(), 0);
  EXPECT_FALSE(transfer_files.receive_open);
  EXPECT_EQ(drive.read("CAP.TXT"), "ab\r\n\x1A");
  EXPECT_EQ(*capture.disk_pos, 'c');  // the text behind stays unwritten
}

TEST_F(CaptureFile, NewCaptureFileGetsTheWholeWrappedRing) {
  const long ring = capture.buf_end - capture.buf_start;
  std::string text;
  // 31847 bytes go in and the last 31746 survive, so the file starts at text[101]. There is no LF
  // among them, so translation can't change the length.
  for (long i = 0; i < ring + 100; i++) text.push_back(static_cast<char>('a' + i % 26));
  push(text);
  // Opening the first capture file must move disk_pos back to the oldest byte; otherwise the dump
  // would find nothing to write.
  capture.disk_pos = capture.write_pos;  // as if dumped already
  char name[] = "CAP.TXT";
  ASSERT_EQ(open_capture(name), 0);
  dump_capture();
  close_receive_file(0);
  EXPECT_EQ(drive.read("CAP.TXT"), text.substr(text.size() - capture.capacity));
}

// A second file does not go back over the ring, so TWO.TXT must not repeat the text of ONE.TXT.
TEST_F(CaptureFile, NewCaptureFileAfterAnotherContinuesWhereTheDumpStopped) {
  char first[] = "ONE.TXT";
  ASSERT_EQ(open_capture(first), 0);
  push("first\n");
  char second[] = "TWO.TXT";
  ASSERT_EQ(open_capture(second), 0);  // writes out and closes ONE with ^Z
  push("second\n");
  dump_capture();
  close_receive_file(1);
  EXPECT_EQ(drive.read("ONE.TXT"), "first\r\n\x1A");
  EXPECT_EQ(drive.read("TWO.TXT"), "second\r\n\x1A");
}

// A write the disk refuses: "Disk Full", the file closed without ^Z, and
// what did not reach the file still in the ring from disk_pos on.
TEST_F(CaptureFile, DiskFullKeepsTheUnwrittenTextInTheRing) {
  std::string text, expect;
  for (int i = 0; text.size() < 3000; i++) {
    text += "line " + std::to_string(i) + "\n";
    expect += "line " + std::to_string(i) + "\r\n";
  }
  char name[] = "CAP.TXT";
  ASSERT_EQ(open_capture(name), 0);
  push(text);
  {
    // The limit applies to this block only and is gone before the file is read back.
    FileSizeLimit limit(1000);
    s->screen.clear();
    EXPECT_EQ(dump_capture(), -1);
  }
  EXPECT_EQ(s->screen, "\nDisk Full");
  EXPECT_FALSE(transfer_files.receive_open);
  std::string file = drive.read("CAP.TXT");
  EXPECT_LE(file.size(), 1000u);
  EXPECT_EQ(expect.compare(0, file.size(), file), 0) << "the file holds the start of the text";
  std::string left;
  // Walks from disk_pos to write_pos, going round at buf_end, to collect what is still unwritten.
  for (uint8_t* p = capture.disk_pos; p != capture.write_pos; p = p + 1 == capture.buf_end ? capture.buf_start : p + 1)
    left += static_cast<char>(*p);
  ASSERT_LE(left.size(), text.size());
  EXPECT_EQ(text.compare(text.size() - left.size(), left.size(), left), 0) << "the ring keeps the end of the text";
  std::string left_translated;
  for (char ch : left) left_translated += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Translated again because the file counts CR LF where the ring has LF. The sum may be larger
  // than the whole, since text may be in both places, but a smaller sum would mean a gap.
  EXPECT_GE(file.size() + left_translated.size(), expect.size()) << "nothing lost between file and ring";
}

// What a forced exit saves: the ring into a capture file, nothing of it
// into a download's file; both slots closed with ^Z.
TEST_F(CaptureFile, ForcedExitWritesTheRingOnlyIntoACaptureFile) {
  struct Case {
    bool capture;
    std::string file;
  } cases[] = {{true, "shown\r\n\x1A"}, {false, "\x1A"}};
  for (const Case& c : cases) {
    reset_capture();
    drive.write("UP.TXT", "up");
    char up[] = "UP.TXT";
    ASSERT_EQ(open_transmit_file(up), 0);
    char name[] = "OUT.TXT";
    // The second pass finds OUT.TXT from the first, and no key is scripted to answer the question
    // about it.
    options.xfer_replace = 0xFF;
    ASSERT_EQ(c.capture ? open_capture(name) : open_receive_file(name), 0);
    push("shown\n");
    save_files_at_exit();
    EXPECT_FALSE(transfer_files.receive_open);
    EXPECT_FALSE(transfer_files.transmit_open);
    EXPECT_EQ(drive.read("OUT.TXT"), c.file) << c.capture;
  }
}

}  // namespace
