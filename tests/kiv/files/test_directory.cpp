// Pattern expansion, dir, dirr, era and the disk change on a fixture directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/directory.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "platform/dos.h"
#include "tests/support/scripted.h"

namespace {

// Global because the callbacks are plain functions and the lambdas passed to run cannot capture
// anything.
std::vector<std::string> seen;
int record(char* entry) {
  seen.emplace_back(entry);
  return 0;
}

// Each test gets a scripted console and a fresh drive A:. TearDown closes the transfer files
// before the drive that may hold them is deleted, and takes the scripted console away last.
class Directory : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    set_option_defaults();
    clear_command_options();
    current_disk = 0;
    seen.clear();
  }
  void TearDown() override {
    close_receive_file(0);
    close_transmit_file();
    delete drive;
    uninstall_scripted();
  }
  // Runs a command with the given pattern words; returns its result.
  int run(int (*command)(int, char**), std::vector<std::string> words) {
    std::vector<std::vector<char>> bufs;
    std::vector<char*> ptrs;
    // The commands take writable, zero-terminated words, so each one is copied into its own
    // buffer. Pointers are taken in a second loop, once the buffers have stopped growing.
    for (auto& w : words) bufs.emplace_back(w.begin(), w.end()), bufs.back().push_back(0);
    for (auto& b : bufs) ptrs.push_back(b.data());
    // Cleared here so that a test compares the output of this one command only.
    s->screen.clear();
    return command(static_cast<int>(ptrs.size()), ptrs.data());
  }
  int expand(std::vector<std::string> words) {
    seen.clear();
    return run([](int n, char** w) { return expand_patterns(record, n, w); }, words);
  }
};

// An entry is the drive, the name padded to eight and the extension padded to three. The blank
// sorts below the letters, which puts FOO before FOOBAR.
TEST_F(Directory, EntriesAreSortedBlankPaddedNames) {
  for (const char* n : {"foobar.c", "foo.c", "b.txt", "a.txt", "zz"}) drive->write(n, "x");
  EXPECT_EQ(expand({}), 0);
  std::vector<std::string> want = {"A:A       .TXT", "A:B       .TXT", "A:FOO     .C  ", "A:FOOBAR  .C  ",
                                   "A:ZZ      .   "};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(files_found, 5);
}

// Matches are sorted within one pattern, not across patterns, and duplicates stay: a.txt matches
// both ?.txt and a.*, so it is seen twice and files_found is 4 for three files.
TEST_F(Directory, PatternsExpandInTurnAndADriveAloneMatchesAll) {
  for (const char* n : {"a.txt", "b.txt", "c.doc"}) drive->write(n, "x");
  EXPECT_EQ(expand({"*.doc", "?.txt", "a.*"}), 0);
  std::vector<std::string> want = {"A:C       .DOC", "A:A       .TXT", "A:B       .TXT", "A:A       .TXT"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(files_found, 4);
  EXPECT_EQ(expand({"a:"}), 0);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(expand({"* . d o c"}), 0);  // blanks are removed first
  EXPECT_EQ(seen.size(), 1u);
}

// The first pattern without a match ends the expansion. The entry seen comes from the first a.txt;
// the second a.txt is never reached.
TEST_F(Directory, PatternMatchingNothingIsNotFound) {
  drive->write("a.txt", "x");
  EXPECT_EQ(expand({"a.txt", "*.zip", "a.txt"}), -1);
  EXPECT_EQ(s->screen, "'*.zip' NOT FOUND\n");
  EXPECT_EQ(seen.size(), 1u);
}

// Each entry with the first byte of the file it names, opened by the
// entry's own name as the steps open it.
int record_with_content(char* entry) {
  char name[NAME_ENTRY_SIZE];
  snprintf(name, sizeof name, "%s", entry);
  // Turns "A:ONE     .BIN" into "A:ONE.BIN", a name that can be opened.
  remove_blanks(name);
  int handle = dos_open(name, 0);
  // Stays in the entry when the open or the read fails, so a search in the wrong directory shows
  // up in the comparison.
  char first = '-';
  if (handle >= 0) {
    dos_read(handle, &first, 1);
    dos_close(handle);
  }
  seen.push_back(std::string(entry) + " " + first);
  return 0;
}

// Entries carry no directory, so a callback can open them only while the searched directory is the
// current one. The first byte of each file proves that it was, and the check after each case
// proves that the old directory came back, also when nothing was found.
TEST_F(Directory, APatternWithDirectoriesIsSearchedThereAndTheDirectoryPutBack) {
  std::filesystem::create_directories(drive->path + "/sub/deeper");
  drive->write("top.bin", "t");
  drive->write("sub/one.bin", "1");
  drive->write("sub/two.bin", "2");
  drive->write("sub/note.txt", "n");
  drive->write("sub/deeper/x.bin", "x");
  const std::vector<std::string> sub_bins = {"A:ONE     .BIN 1", "A:TWO     .BIN 2"};
  struct Case {
    const char* cwd;    // the current directory of A: before, "" the root
    const char* shown;  // as the directory search shows it
    const char* pattern;
    int result;
    std::vector<std::string> entries;
    const char* screen;
  } cases[] = {
      {"", "", "sub/*.bin", 0, sub_bins, ""},
      {"", "", "sub\\*.bin", 0, sub_bins, ""},
      {"", "", "a:SUB\\*.BIN", 0, sub_bins, ""},
      {"", "", "sub/", 0, {"A:NOTE    .TXT n", "A:ONE     .BIN 1", "A:TWO     .BIN 2"}, ""},
      {"", "", "sub/deeper/*.*", 0, {"A:X       .BIN x"}, ""},
      {"sub", "SUB", "deeper\\x.bin", 0, {"A:X       .BIN x"}, ""},
      {"sub", "SUB", "..\\*.bin", 0, {"A:TOP     .BIN t"}, ""},
      {"sub\\deeper", "SUB\\DEEPER", "\\*.bin", 0, {"A:TOP     .BIN t"}, ""},
      {"", "", "sub/*.zip", -1, {}, "'sub/*.zip' NOT FOUND\n"},
      {"", "", "nosuch\\*.bin", -1, {}, "'nosuch\\*.bin' NOT FOUND\n"},
  };
  for (const Case& c : cases) {
    // Set again for every case, so that no case depends on where the one before it ended.
    ASSERT_EQ(dos_chdir((std::string("A:\\") + c.cwd).c_str()), 0) << c.cwd;
    seen.clear();
    int r = run([](int n, char** w) { return expand_patterns(record_with_content, n, w); }, {c.pattern});
    EXPECT_EQ(r, c.result) << c.pattern;
    EXPECT_EQ(seen, c.entries) << c.pattern;
    EXPECT_EQ(s->screen, c.screen) << c.pattern;
    char cwd[64];
    // Drive 1 is A: in this call. The answer has neither drive nor leading backslash, so the root
    // reads as an empty string.
    ASSERT_EQ(dos_getcwd(1, cwd, sizeof cwd), 0);
    EXPECT_STREQ(cwd, c.shown) << c.pattern;
  }
  dos_chdir("A:\\");
}

TEST_F(Directory, ManyMatchesDoNotOverrunTheList) {
  // Written in falling order, f0399 first, so the rising order checked below has to come from the
  // sort. The four digits make text order and number order agree.
  for (int i = 0; i < 400; i++) {
    char n[16];
    snprintf(n, sizeof n, "f%04d.dat", 399 - i);
    drive->write(n, "");
  }
  EXPECT_EQ(expand({"*.dat"}), 0);
  ASSERT_EQ(seen.size(), 400u);
  EXPECT_EQ(seen.front(), "A:F0000   .DAT");
  EXPECT_EQ(seen.back(), "A:F0399   .DAT");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(Directory, LongHostNamesTakePartUnderTheirAliases) {
  drive->write("A Long Host Name.text", "x");
  drive->write("short.c", "x");
  EXPECT_EQ(expand({}), 0);
  ASSERT_EQ(seen.size(), 2u);
  char name[128];
  std::string found;
  for (auto& e : seen) {
    // Leads from the short alias in the entry back to the name on the host, keeping its case and
    // blanks.
    entry_file_name(e.c_str(), name, sizeof name);
    found += std::string(name) + "|";
  }
  EXPECT_NE(found.find("A:A Long Host Name.text|"), std::string::npos) << found;
  EXPECT_NE(found.find("A:short.c|"), std::string::npos) << found;
  // A buffer of five holds four characters and the closing zero: a longer name is cut, not written
  // past the end.
  entry_file_name(seen[0].c_str(), name, 5);
  EXPECT_EQ(std::string(name).size(), 4u);
}

// Five blanks follow an entry, but the fourth on a line has four and a line end. The last, partly
// filled line gets no line end.
TEST_F(Directory, DirPrintsFourEntriesALine) {
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) drive->write(n, "x");
  EXPECT_EQ(run(dir_command, {}), 0);
  std::string want =
      "A:A       .TXT     A:B       .TXT     A:C       .TXT     A:D       .TXT    \n"
      "A:E       .TXT     ";
  EXPECT_EQ(s->screen, want);
  EXPECT_EQ(run(dir_command, {"*.no"}), -1);
}

// Sectors are whole 128-byte units, so the odd 5 and 127 bytes are dropped: 40 + 30 + 30 = 100.
// Blocks round each file up to four sectors, 10 + 8 + 8 = 26, and the byte total is 26 * 512 =
// 13312, not the sum of the file sizes. The time is not simply sectors over rate: 8.7 minutes at
// 300 baud is less than four times 2.7.
TEST_F(Directory, DirrTotalsAndTransmissionTimes) {
  drive->write("one.dat", std::string(40 * 128 + 5, 'x'));
  drive->write("two.dat", std::string(30 * 128, 'x'));
  drive->write("three.dat", std::string(30 * 128 + 127, 'x'));
  struct Case {
    unsigned rate;
    const char* time_line;
  };
  const Case cases[] = {{1200, "100 Sectors 2.7 Minutes Xmsn Time at 1200 Baud\n"},
                        {300, "100 Sectors 8.7 Minutes Xmsn Time at 300 Baud\n"}};
  for (const Case& c : cases) {
    line_rate = static_cast<uint16_t>(c.rate);
    EXPECT_EQ(run(dirr_command, {"*.dat"}), 0);
    std::string want = std::string("A:ONE     .DAT  40 A:THREE   .DAT  30 A:TWO     .DAT  30 ") +
                       "\n3 Files 26 Blocks 13312 Bytes\n" + c.time_line;
    EXPECT_EQ(s->screen, want);
  }
}

TEST_F(Directory, DirrSmallFilesAndWideTotals) {
  drive->write("small.a", std::string(100, 'x'));  // 0 sectors, 0 blocks
  drive->write("odd.a", std::string(130, 'x'));    // 1 sector, 1 block
  line_rate = 9600;
  EXPECT_EQ(run(dirr_command, {"*.a"}), 0);
  EXPECT_NE(s->screen.find("A:ODD     .A     1 A:SMALL   .A     0 \n2 Files 1 Blocks 512 Bytes\n"), std::string::npos)
      << s->screen;
  // 4 MB: the byte total and the time product would wrap in 16 bits.
  std::filesystem::resize_file(drive->path + "/small.a", 4 * 1024 * 1024);
  // 4194304 / 128 = 32768 sectors, and a quarter of that is 8192 blocks.
  EXPECT_EQ(run(dirr_command, {"small.a"}), 0);
  EXPECT_NE(s->screen.find("1 Files 8192 Blocks 4194304 Bytes\n32768 Sectors 242.4 Minutes"), std::string::npos)
      << s->screen;
}

// The key is already waiting at the start, yet one file is listed before it takes effect. 256
// bytes are 2 sectors and so 1 block; the searched text starts after the file count, which is left
// open.
TEST_F(Directory, DirrStopsAtAKeyButPrintsTheTotals) {
  for (const char* n : {"a.txt", "b.txt"}) drive->write(n, std::string(256, 'x'));
  line_rate = 1200;
  s->keys = "k";
  EXPECT_EQ(run(dirr_command, {}), 0);
  EXPECT_EQ(s->screen.find("A:B"), std::string::npos);
  EXPECT_NE(s->screen.find("Files 1 Blocks"), std::string::npos) << s->screen;
  EXPECT_EQ(s->keys, "k");  // the key stays unread
}

// The answers y, n and q fall to a, b and c. Quitting makes the result -1, keeps c and leaves d
// unasked.
TEST_F(Directory, EraAsksPerFileAndQuitStops) {
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"}) drive->write(n, "x");
  // One key at a time, as typed: the echo would take a key typed ahead.
  std::string typed = "ynq";
  s->on_wait = [&typed](Scripted& sc, long) {
    if (sc.keys.empty() && !typed.empty()) {
      sc.keys = typed.substr(0, 1);
      typed.erase(0, 1);
    }
  };
  EXPECT_EQ(run(era_command, {"*.txt"}), -1);
  EXPECT_FALSE(drive->exists("a.txt"));
  EXPECT_TRUE(drive->exists("b.txt"));
  EXPECT_TRUE(drive->exists("c.txt"));
  EXPECT_TRUE(drive->exists("d.txt"));
  EXPECT_EQ(s->screen, "Erase A:A.TXT (y/n/q)? y\nErase A:B.TXT (y/n/q)? n\nErase A:C.TXT (y/n/q)? q");
}

TEST_F(Directory, EraSaysWhichFilesItCouldNotDelete) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) drive->write(n, "x");
  // On a POSIX host a read-only file can still be unlinked if its directory is writable, so the
  // refusal has to come from the program's own side.
  std::filesystem::permissions(drive->path + "/b.txt", std::filesystem::perms::owner_read);
  s->on_wait = [](Scripted& sc, long) {
    if (sc.keys.empty()) sc.keys = "y";
  };
  // A failed delete is reported but does not stop the run or change the result: c is still asked
  // for and erased.
  EXPECT_EQ(run(era_command, {"*.txt"}), 0);
  EXPECT_EQ(s->screen,
            "Erase A:A.TXT (y/n/q)? y\nErase A:B.TXT (y/n/q)? y\nCan't delete A:B.TXT\n"
            "Erase A:C.TXT (y/n/q)? y\n");
  EXPECT_FALSE(drive->exists("a.txt"));
  EXPECT_TRUE(drive->exists("b.txt"));
  EXPECT_FALSE(drive->exists("c.txt"));
}

TEST_F(Directory, EraOnALongHostNameDeletesIt) {
  // Stored under a long name but found through *.* by its alias; the delete has to reach the host
  // file. The capital Y counts as yes.
  drive->write("Some Long Name.bin", "x");
  s->keys = "Y";
  EXPECT_EQ(run(era_command, {"*.*"}), 0);
  EXPECT_FALSE(drive->exists("Some Long Name.bin"));
}

TEST_F(Directory, SelectDisk) {
  std::string b = drive->path + "/bdisk";
  std::filesystem::create_directory(b);
  std::FILE* f = std::fopen((b + "/on_b.txt").c_str(), "w");
  std::fclose(f);
  // Drives count from 0 here, so 1 is B:, as in current_disk. In dos_getcwd above, 1 is A:.
  ASSERT_EQ(dos_map_drive(1, b.c_str()), 0);
  EXPECT_EQ(select_disk("b:"), 0);
  EXPECT_EQ(current_disk, 1);
  EXPECT_EQ(expand({}), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "B:ON_B    .TXT");

  s->screen.clear();
  // No drive is mapped to G:. The refusal must leave the current disk as it was.
  EXPECT_EQ(select_disk("g:"), -1);
  EXPECT_EQ(s->screen, "Disk G Illegal\n");
  EXPECT_EQ(current_disk, 1);

  // Only the flag is set, no file is opened. It is cleared again below, before the last change of
  // disk and before TearDown closes the transmit file.
  transfer_files.transmit_open = 1;
  s->screen.clear();
  EXPECT_EQ(select_disk("a:"), -1);
  EXPECT_EQ(s->screen, "Must close files first");
  EXPECT_EQ(current_disk, 1);
  transfer_files.transmit_open = 0;
  EXPECT_EQ(select_disk("A:"), 0);
  EXPECT_EQ(current_disk, 0);
}

}  // namespace
