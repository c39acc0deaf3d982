// Files by handle, names, drives and directories on a temporary drive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/scripted.h"

namespace {

// Exercises the handle-based file calls and the drive and directory calls against real host files.
// Tests build a TempDrive, put files there through the host, call the dos_ functions with
// DOS-style names, and then look at both the returned values and what is left on the host. Open
// handles, drive mappings, the current disk and each drive's directory are state held behind those
// calls, so the order of steps within a test matters and handles are closed as soon as they are
// done with.
TEST(DosFiles, CreateTruncatesAndWritesBytesExactly) {
  TempDrive t;
  t.write("old.dat", "a long earlier content");
  int h = dos_create("OLD.DAT");
  ASSERT_GE(h, 0);
  // The length is given because the data holds a NUL. CR LF, 0x1A and NUL must all reach the file
  // unchanged, with no text translation.
  std::string data("x\r\n\x1a\0y", 6);
  EXPECT_EQ(dos_write(h, data.data(), 6), 6);
  EXPECT_EQ(dos_close(h), 0);
  EXPECT_EQ(t.read("old.dat"), data);  // the existing host name is kept
  // Fails only if the file was respelled in capitals; a host that ignores case reports both names
  // as present and passes.
  EXPECT_FALSE(t.exists("OLD.DAT") && !t.exists("old.dat"));
}

TEST(DosFiles, CreateNewUsesNameAsGiven) {
  TempDrive t;
  int h = dos_create("New.Txt");
  ASSERT_GE(h, 0);
  dos_close(h);
  EXPECT_TRUE(t.exists("New.Txt"));
}

TEST(DosFiles, OpenModesSeekAndAppend) {
  TempDrive t;
  t.write("log.txt", "hello");
  int h = dos_open("log.txt", 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_write(h, "x", 1), -1);  // read-only handle
  EXPECT_EQ(dos_seek(h, 1, 0), 1);
  char c[4] = {};
  EXPECT_EQ(dos_read(h, c, 3), 3);
  EXPECT_STREQ(c, "ell");
  // The read of 3 from offset 1 left the position at 4, so one back from there is 3.
  EXPECT_EQ(dos_seek(h, -1, 1), 3);
  EXPECT_EQ(dos_seek(h, 0, 2), 5);
  // Reading at the end gives 0, which keeps end of file distinct from the -1 of an error.
  EXPECT_EQ(dos_read(h, c, 3), 0);
  dos_close(h);

  h = dos_open("LOG.TXT", 2);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_seek(h, 0, 2), 5);
  EXPECT_EQ(dos_write(h, " world", 6), 6);
  dos_close(h);
  EXPECT_EQ(t.read("log.txt"), "hello world");

  h = dos_open("log.txt", 1);
  EXPECT_EQ(dos_seek(h, 5, 0), 5);
  // The position is 5 of 11 bytes, so the empty write cuts "hello world" down to "hello".
  EXPECT_EQ(dos_write(h, "", 0), 0);  // a write of nothing truncates here
  dos_close(h);
  EXPECT_EQ(t.read("log.txt"), "hello");
}

TEST(DosFiles, FailuresReturnMinusOne) {
  TempDrive t;
  std::filesystem::create_directory(t.path + "/sub");
  EXPECT_EQ(dos_open("missing.txt", 0), -1);
  EXPECT_EQ(dos_open("sub", 0), -1);  // a directory is not a file
  EXPECT_EQ(dos_create("sub"), -1);
  // Modes 0, 1 and 2 are read, write and both; 3 is refused whether or not the file exists.
  EXPECT_EQ(dos_open("x.txt", 3), -1);
  EXPECT_EQ(dos_create("*.txt"), -1);
  EXPECT_EQ(dos_create("nodir\\x.txt"), -1);
  EXPECT_EQ(dos_delete("missing.txt"), -1);
  EXPECT_EQ(dos_delete("sub"), -1);
  EXPECT_EQ(dos_close(99), -1);
  EXPECT_EQ(dos_close(-1), -1);
  char c;
  EXPECT_EQ(dos_read(42, &c, 1), -1);
  EXPECT_EQ(dos_seek(42, 0, 0), -1);
}

TEST(DosFiles, ReadOnlyFileRefusesCreateWriteAndDelete) {
  TempDrive t;
  t.write("ro.txt", "keep");
  chmod((t.path + "/ro.txt").c_str(), 0444);
  EXPECT_EQ(dos_create("RO.TXT"), -1);
  EXPECT_EQ(dos_open("ro.txt", 1), -1);
  EXPECT_EQ(dos_open("ro.txt", 2), -1);
  // POSIX lets a read-only file be unlinked from a writable directory, so this refusal has to come
  // from the DOS layer itself.
  EXPECT_EQ(dos_delete("ro.txt"), -1);
  int h = dos_open("ro.txt", 0);
  EXPECT_GE(h, 0);
  dos_close(h);
  EXPECT_EQ(t.read("ro.txt"), "keep");
}

TEST(DosFiles, CreateNeverFollowsADanglingLinkOutOfTheDrive) {
  TempDrive t;
  std::filesystem::create_directory(t.path + "/root");
  // The link lies inside the mapped root but points at a missing file outside it. A plain creating
  // open on the host would follow it and make outside.txt.
  ASSERT_EQ(symlink((t.path + "/outside.txt").c_str(), (t.path + "/root/link.txt").c_str()), 0);
  ASSERT_EQ(dos_map_drive(1, (t.path + "/root").c_str()), 0);
  EXPECT_EQ(dos_create("b:link.txt"), -1);
  EXPECT_FALSE(t.exists("outside.txt"));
}

TEST(DosFiles, HandleTableRunsOutAndRecovers) {
  TempDrive t;
  t.write("f", "1");
  std::vector<int> open;
  // The cap of 100 only stops a table that never fills; the assertion below it tells that case
  // from a real refusal.
  for (int h; (h = dos_open("f", 0)) >= 0 && open.size() < 100;) open.push_back(h);
  ASSERT_GE(open.size(), 8u);
  ASSERT_LT(open.size(), 100u);
  EXPECT_EQ(dos_create("g"), -1);  // no handle left
  // The file exists here, so the handle must be secured before truncation, or "f" would be emptied
  // by a call that fails.
  EXPECT_EQ(dos_create("f"), -1);
  EXPECT_EQ(t.read("f"), "1");  // a refused create changes nothing
  EXPECT_FALSE(t.exists("g"));
  EXPECT_EQ(dos_close(open.back()), 0);
  open.pop_back();
  int h = dos_open("f", 0);
  EXPECT_GE(h, 0);
  open.push_back(h);
  for (int x : open) EXPECT_EQ(dos_close(x), 0);
}

TEST(DosFiles, ManyHandlesOpenAtOnce) {
  TempDrive t;
  t.write("f", "1");
  int h[8];
  for (int& x : h) {
    x = dos_open("f", 0);
    ASSERT_GE(x, 0);
  }
  for (int i = 1; i < 8; i++) EXPECT_NE(h[i], h[i - 1]);
  // Closing a handle twice fails, so eight successes also show that all eight are distinct, beyond
  // the neighbours compared above.
  for (int x : h) EXPECT_EQ(dos_close(x), 0);
  EXPECT_EQ(dos_close(h[0]), -1);  // already closed
}

TEST(DosFiles, RenameNeverReplaces) {
  TempDrive t;
  t.write("a.txt", "A");
  t.write("b.txt", "B");
  EXPECT_EQ(dos_rename("a.txt", "b.txt"), -1);
  EXPECT_EQ(dos_rename("a.txt", "B.TXT"), -1);  // case-blind target
  EXPECT_EQ(t.read("a.txt"), "A");
  EXPECT_EQ(t.read("b.txt"), "B");
  EXPECT_EQ(dos_rename("A.TXT", "c.txt"), 0);
  EXPECT_FALSE(t.exists("a.txt"));
  EXPECT_EQ(t.read("c.txt"), "A");
  EXPECT_EQ(dos_rename("missing", "d.txt"), -1);
}

TEST(DosFiles, TrailingBlanksEndAName) {
  TempDrive t;
  t.write("phone.bk", "book");
  int h = dos_open("phone.bk ", 0);
  // The blank after the extension is dropped, so the name finds phone.bk; the create below drops
  // two in the same way.
  EXPECT_GE(h, 0);
  dos_close(h);
  h = dos_create("new.txt  ");
  ASSERT_GE(h, 0);
  dos_close(h);
  EXPECT_TRUE(t.exists("new.txt"));
}

TEST(DosFiles, DeleteIsCaseBlind) {
  TempDrive t;
  t.write("gone.txt", "");
  EXPECT_EQ(dos_delete("A:GONE.TXT"), 0);
  EXPECT_FALSE(t.exists("gone.txt"));
}

TEST(DosDrives, MappingAndPerDriveDirectories) {
  TempDrive t;
  std::string b = t.path + "/bdrive";
  std::filesystem::create_directories(b + "/inner/deep");
  std::filesystem::create_directory(t.path + "/adir");
  t.write("adir/in_a.txt", "a");
  t.write("bdrive/inner/in_b.txt", "b");

  // Disk numbers here count from 0 for A:, as they do for dos_map_drive and dos_current_disk.
  EXPECT_EQ(dos_select_disk(1), -1);  // B: not mapped yet
  EXPECT_EQ(dos_open("b:anything", 0), -1);
  ASSERT_EQ(dos_map_drive(1, b.c_str()), 0);
  EXPECT_EQ(dos_map_drive(2, (t.path + "/nothing").c_str()), -1);
  // The directory is valid, so it is the drive number that is refused.
  EXPECT_EQ(dos_map_drive(6, b.c_str()), -1);

  EXPECT_EQ(dos_chdir("adir"), 0);
  EXPECT_EQ(dos_chdir("B:INNER"), 0);  // changes B:'s directory, not the disk
  EXPECT_EQ(dos_current_disk(), 0);
  char cwd[64];
  // dos_getcwd counts differently: 0 is the current drive, 1 is A:, 2 is B:. The text comes back
  // in capitals without a drive letter or leading backslash.
  ASSERT_EQ(dos_getcwd(0, cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "ADIR");
  ASSERT_EQ(dos_getcwd(2, cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "INNER");
  EXPECT_EQ(dos_getcwd(3, cwd, sizeof cwd), -1);

  int h = dos_open("in_a.txt", 0);
  EXPECT_GE(h, 0);
  dos_close(h);
  // Resolved against B:'s own directory, INNER, while A: is still the current disk.
  h = dos_open("b:in_b.txt", 0);
  EXPECT_GE(h, 0);
  dos_close(h);

  EXPECT_GT(dos_select_disk(1), 0);
  EXPECT_EQ(dos_current_disk(), 1);
  h = dos_open("in_b.txt", 0);
  EXPECT_GE(h, 0);
  dos_close(h);
  EXPECT_EQ(dos_chdir("deep"), 0);
  ASSERT_EQ(dos_getcwd(0, cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "INNER\\DEEP");
  // INNER\DEEP needs 10 characters and a NUL, so 5 bytes cannot hold it.
  EXPECT_EQ(dos_getcwd(0, cwd, 5), -1);  // too small a buffer
  EXPECT_EQ(dos_chdir("\\"), 0);
  ASSERT_EQ(dos_getcwd(0, cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "");
  // Either slash separates, and ".." inside the path leads back to A:'s root while B: stays the
  // current disk.
  EXPECT_EQ(dos_chdir("a:/ADIR/.."), 0);
  ASSERT_EQ(dos_getcwd(1, cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "");
  EXPECT_EQ(dos_chdir("missing"), -1);
  EXPECT_EQ(dos_chdir("a:adir\\in_a.txt"), -1);  // a file is not a directory
}

TEST(DosDrives, NamesNeverClimbAboveTheRoot) {
  TempDrive t;
  std::filesystem::create_directory(t.path + "/root");
  std::filesystem::create_directory(t.path + "/root/sub");
  t.write("outside.txt", "secret");
  ASSERT_EQ(dos_map_drive(1, (t.path + "/root").c_str()), 0);
  ASSERT_GT(dos_select_disk(1), 0);
  // These climb from the root directly, after going down first (one level down, two up), with a
  // drive letter, and with three dots.
  const char* names[] = {"..\\outside.txt", "/../outside.txt", "sub\\..\\..\\outside.txt",
                         "b:\\sub\\..\\..\\outside.txt", "...\\outside.txt"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(dos_open(n, 0), -1);
    EXPECT_EQ(dos_create(n), -1);
    char path[512];
    EXPECT_EQ(dos_host_path(n, path, sizeof path), -1);
  }
  EXPECT_EQ(dos_chdir(".."), -1);
  EXPECT_EQ(dos_chdir("sub"), 0);
  // From SUB the first ".." is allowed and the second is not; the whole change must fail rather
  // than stop halfway at the root.
  EXPECT_EQ(dos_chdir("..\\.."), -1);
  char cwd[64];
  dos_getcwd(0, cwd, sizeof cwd);
  EXPECT_STREQ(cwd, "SUB");  // a failed change leaves the directory alone
  EXPECT_TRUE(t.exists("outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.path + "/root/outside.txt"));
}

TEST(DosDrives, ResetMapsTheWorkingDirectory) {
  TempDrive t;
  ASSERT_EQ(dos_map_drive(3, t.path.c_str()), 0);
  dos_reset();
  EXPECT_EQ(dos_current_disk(), 0);
  // The mapping made for drive 3 is gone after the reset.
  EXPECT_EQ(dos_select_disk(3), -1);
  char here[4096], path[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(dos_host_path(".", path, sizeof path), 0);
  // Both sides are made canonical, since links or a trailing dot can spell one directory in two
  // ways.
  EXPECT_EQ(std::filesystem::canonical(here), std::filesystem::canonical(path));
}

}  // namespace

namespace {

TEST(DosProgramFile, OpensOnlyPlainNamesBesideTheProgram) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminator; the size passed to it left one byte free for this.
  exe[n] = 0;
  std::string beside = std::filesystem::path(exe).parent_path() / "dostest.hlp";
  FILE* f = fopen(beside.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("help", f);
  fclose(f);
  // The file was written in lower case, so the lookup beside the program ignores case too.
  int h = dos_open_program_file("DOSTEST.HLP");
  EXPECT_GE(h, 0);
  char buf[8] = {};
  EXPECT_EQ(dos_read(h, buf, 7), 4);
  EXPECT_STREQ(buf, "help");
  dos_close(h);
  // The first two name a file by way of a directory and must fail for their separators, though
  // ../dostest.hlp has a valid last part.
  for (const char* bad : {"../dostest.hlp", "x/dostest.hlp", "..", "", "missing.hlp"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(dos_open_program_file(bad), -1);
  }
  remove(beside.c_str());
}

}  // namespace
