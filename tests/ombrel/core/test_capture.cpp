// The capture buffer: the fill indicator, the spill to "ombcapt.tmp", the
// save-or-clear dialogue and its ways out.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/ombrel/ombrel_fixture.h"

namespace {

const std::string E = "\x1b";
const char XOFF = 0x13, XON = 0x11;
const std::string PROMPT = "Clear it (CR), or enter savefile name ==> ";

class Capture : public OmbrelTest {
 protected:
  // Bytes as the terminal loop hands them over; false when a spill failed.
  static bool record(const std::string& bytes) {
    for (char c : bytes)
      if (!capture_byte(static_cast<uint8_t>(c) & 0x7F)) return false;
    return true;
  }
  static std::string text(size_t n, int seed) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += static_cast<char>(' ' + (i * 7 + static_cast<size_t>(seed)) % 90);
    return out;
  }
};

TEST_F(Capture, IndicatorEvery2048Bytes) {
  record(std::string(2047, 'a'));
  EXPECT_EQ(s->screen, "");
  record("a");
  EXPECT_EQ(s->screen, E + "j" + E + "Y7l" + E + "p 2k" + E + "q" + E + "k");
  s->screen.clear();
  record(std::string(2048, 'a'));
  EXPECT_EQ(s->screen, E + "j" + E + "Y7l" + E + "p 4k" + E + "q" + E + "k");
}

TEST_F(Capture, SpillAt30720TakesWhatStillComesAndGoesOnFrom32) {
  s->remote = "late";  // arrives while the remote is being held
  record(text(30719, 0));
  EXPECT_TRUE(s->sent.empty());
  record("z");
  EXPECT_EQ(s->sent, std::string(1, XOFF) + XON);
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_NE(capture_store.spill_file, 0);
  EXPECT_EQ(capture_store.capture_kilobytes, 30);
  EXPECT_TRUE(s->remote.empty());
  s->screen.clear();
  record(std::string(2048, 'b'));
  EXPECT_EQ(s->screen, E + "j" + E + "Y7l" + E + "p32k" + E + "q" + E + "k");
  EXPECT_EQ(capture_store.capture_count, 2048);
  // The spilled part is on disk already, the late bytes after the rest.
  EXPECT_EQ(drive->read("ombcapt.tmp").size(), 30724u);
  EXPECT_EQ(drive->read("ombcapt.tmp").substr(30720), "late");
}

TEST_F(Capture, SaveAfterTwoSpillsGivesOneFileInOrder) {
  std::string all = text(30720 * 2 + 500, 3);
  ASSERT_TRUE(record(all));
  s->keys = "keep.txt\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(drive->read("keep.txt"), all);
  EXPECT_FALSE(drive->exists("ombcapt.tmp"));
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(capture_store.spill_file, 0);
  EXPECT_EQ(capture_store.capture_kilobytes, 0);
  EXPECT_NE(shown().find(dos_text("\n\aCapture Buffer Has Unsaved Data\n") + PROMPT), std::string::npos);
}

TEST_F(Capture, EmptyAnswerClearsAndDeletesTheTemporaryFile) {
  capture_store.capture_on = 1;
  record(text(31000, 1));
  ASSERT_TRUE(drive->exists("ombcapt.tmp"));
  s->keys = "\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_FALSE(drive->exists("ombcapt.tmp"));
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(capture_store.spill_file, 0);
  EXPECT_EQ(capture_store.capture_on, 0);
  // Nothing left: the next call writes nothing.
  s->screen.clear();
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(s->screen, "");
}

TEST_F(Capture, ControlCAtAnyPromptGivesUpTheSaveAndKeepsTheText) {
  // At the first prompt, and at the duplicated-name prompt.
  for (const char* keys : {"\x03", "old.txt\r\x03"}) {
    SCOPED_TRACE(keys);
    drive->write("old.txt", "old");
    record("text");
    s->keys = keys;
    EXPECT_EQ(check_unsaved_capture(), 0);
    EXPECT_EQ(drive->read("ombcapt.tmp"), "text");
    EXPECT_EQ(drive->read("old.txt"), "old");
    EXPECT_NE(shown().find("kept in ombcapt.tmp"), std::string::npos);
    ASSERT_TRUE(std::filesystem::remove(drive->path + "/ombcapt.tmp"));
    s->screen.clear();
  }
}

TEST_F(Capture, F4KeepsTheTextAcrossCloseAndOpen) {
  toggle_capture();
  record("abc");
  toggle_capture();
  toggle_capture();
  record("def");
  EXPECT_EQ(shown(), dos_text("\n\n\t****** Capture Buffer Open *****\n\n") +
                         dos_text("\n\n\t****** Capture Buffer Closed *****\n\n") +
                         dos_text("\n\n\t****** Capture Buffer Open *****\n\n"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), capture_store.capture_count), "abcdef");
}

TEST_F(Capture, NamesOutsideTheCurrentDirectoryAreRefused) {
  const char* refused[] = {"a:x.txt", "sub\\x.txt", "sub/x.txt", ".hidden", "..", "../x"};
  for (const char* name : refused) {
    s->screen.clear();
    s->keys = std::string(name) + "\rgood.txt\r";
    char buf[30];
    EXPECT_EQ(ask_save_name(buf), 0);
    EXPECT_STREQ(buf, "good.txt") << name;
    EXPECT_EQ(count(shown(), "No path or drive allowed !\a"), 1) << name;
  }
}

TEST_F(Capture, DuplicatedNameAsksAgainAndAnEmptyAnswerThereIsANameToo) {
  drive->write("taken.txt", "old");
  record("new text");
  s->keys = "taken.txt\r\rfree.txt\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(count(shown(), dos_text("\n\aDuplicated Filename!\n")), 2);
  EXPECT_EQ(drive->read("taken.txt"), "old");
  EXPECT_EQ(drive->read("free.txt"), "new text");
}

// "ombcapt.tmp" as a directory: it can neither be created nor written.
TEST_F(Capture, UncreatableTemporaryFileLetsTheUserGiveUpAndKeepsTheText) {
  std::filesystem::create_directory(drive->path + "/ombcapt.tmp");
  capture_store.capture_on = 1;
  record("precious");
  s->keys = "save.txt\r\r";
  EXPECT_EQ(check_unsaved_capture(), -1);
  EXPECT_FALSE(drive->exists("save.txt"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), capture_store.capture_count), "precious");
  EXPECT_EQ(capture_store.capture_on, 0);
  EXPECT_NE(shown().find("stays in memory"), std::string::npos);
  // DELLINE does not end the program and lose it; the next try can clear.
  s->keys = E + "Mx.txt\r\r";
  EXPECT_EQ(run_passes(), PASS_IDLE);
  EXPECT_EQ(capture_store.capture_count, 8);
  s->keys = E + "M\r";
  EXPECT_EQ(run_passes(), PASS_END);
}

TEST_F(Capture, RenameRefusedForAnotherReasonGivesUpOnEmptyAnswerAndSaysWhere) {
  record("text");
  // A directory of that name: the rename fails, yet no file exists there.
  std::filesystem::create_directory(drive->path + "/dir.txt");
  s->keys = "dir.txt\r\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(drive->read("ombcapt.tmp"), "text");
  EXPECT_NE(shown().find("kept in ombcapt.tmp"), std::string::npos);
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(capture_store.spill_file, 0);
}

// A spill onto a full disk closes the capture buffer; what did not fit
// stays in memory behind what reached the file, and a later save with
// room on the disk gives the whole text.
TEST_F(Capture, FailedSpillKeepsWhatDidNotFitInMemory) {
  const std::string all = text(30720, 2);
  struct Case {
    const char* name;
    size_t on_disk;
  } cases[] = {{"part written", 20000}, {"nothing written", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    capture_store.capture_on = 1;
    {
      FileSizeLimit full(c.on_disk);
      EXPECT_FALSE(record(all));
    }
    EXPECT_EQ(capture_store.capture_on, 0);
    EXPECT_EQ(drive->read("ombcapt.tmp"), all.substr(0, c.on_disk));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), capture_store.capture_count),
              all.substr(c.on_disk));
    EXPECT_EQ(capture_store.capture_kilobytes, 0);
    EXPECT_EQ(s->sent, std::string(1, XOFF) + XON);
    EXPECT_NE(shown().find(dos_text("\nNo  Disk  Space  \a\n")), std::string::npos);
    EXPECT_NE(shown().find("stays in memory"), std::string::npos);
    EXPECT_EQ(count(s->screen, std::string(1, '\0')), 1000);
    s->keys = "all.txt\r";
    EXPECT_EQ(check_unsaved_capture(), 0);
    EXPECT_EQ(drive->read("all.txt"), all);
    EXPECT_FALSE(drive->exists("ombcapt.tmp"));
  }
}

// A save onto a full disk keeps in memory what did not reach it and asks
// again; giving up there keeps both parts. Only the empty answer at the
// first prompt clears.
TEST_F(Capture, SaveOntoAFullDiskAsksAgainAndLosesNothing) {
  const std::string all = text(19500, 5);
  record(all);
  {
    FileSizeLimit full(8192);
    s->keys = "save.txt\rother.txt\r\r";
    EXPECT_EQ(check_unsaved_capture(), -1);
  }
  EXPECT_EQ(count(shown(), dos_text("\nNo  Disk  Space  \a\n")), 3);
  EXPECT_NE(shown().find("Cannot save the capture as \"save.txt\""), std::string::npos);
  EXPECT_NE(shown().find("Cannot save the capture as \"other.txt\""), std::string::npos);
  EXPECT_FALSE(drive->exists("save.txt"));
  EXPECT_FALSE(drive->exists("other.txt"));
  EXPECT_EQ(drive->read("ombcapt.tmp"), all.substr(0, 8192));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), capture_store.capture_count),
            all.substr(8192));
  // With room again the next save gives the whole text.
  s->keys = "save.txt\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(drive->read("save.txt"), all);
  EXPECT_FALSE(drive->exists("ombcapt.tmp"));
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(capture_store.spill_file, 0);
}

TEST_F(Capture, FloodThatIgnoresXoffArrivesWholeOverSeveralSpills) {
  // Everything is already queued: the remote never stopped.
  std::string flood;
  for (int i = 0; i < 100000; i++) flood += static_cast<char>(0x80 | (i % 127));
  std::string masked;
  for (char c : flood) masked += static_cast<char>(c & 0x7F);
  s->remote = flood;
  capture_store.capture_on = 1;
  run_passes();
  s->keys = "flood.txt\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(drive->read("flood.txt"), masked);
}

TEST_F(Capture, TextLeftInTheTemporaryFileIsNeverTruncated) {
  // A save given up earlier (or an earlier session) left text there.
  drive->write("ombcapt.tmp", "earlier ");
  record("later");
  s->keys = "both.txt\r";
  EXPECT_EQ(check_unsaved_capture(), 0);
  EXPECT_EQ(drive->read("both.txt"), "earlier later");
  drive->write("ombcapt.tmp", "old ");
  std::string spilled = text(30720, 4);
  record(spilled);
  EXPECT_EQ(drive->read("ombcapt.tmp"), "old " + spilled);
}

}  // namespace
