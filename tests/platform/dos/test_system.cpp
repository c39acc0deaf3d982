// Line input, character output, the environment block, memory blocks and
// child programs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/dos.h"
#include "tests/support/scripted.h"

namespace {

struct Scripted_ {
  Scripted& s = install_scripted();
  ~Scripted_() { uninstall_scripted(); }
};

struct LineCase {
  const char* keys;
  int max;
  int result;
  const char* line;
  const char* echo;
};

TEST(DosReadLine, EditingAndEnds) {
  const LineCase cases[] = {
      {"dir\r", 20, 3, "dir", "dir\r\n"},
      {"ab\bc\r", 20, 2, "ac", "ab\b \bc\r\n"},
      {"ab\x7f\x7f\x7fz\r", 20, 1, "z", "ab\b \b\b \bz\r\n"},
      {"abc\x15xy\r", 20, 2, "xy", "abc\b \b\b \b\b \bxy\r\n"},
      {"ab\x18q\r", 20, 1, "q", "ab\b \b\b \bq\r\n"},
      {"\r", 20, 0, "", "\r\n"},
      {"abcdef\r", 3, 3, "abc", "abc\a\a\a\r\n"},  // full: refused with a bell
      {"ab\x03zz\r", 20, -2, "", "ab^C\r\n"},
      {"a\tb\x01\r", 20, 3, "a\tb", "a\tb\r\n"},
      {"line\n", 20, 4, "line", "line\r\n"},
      {"", 20, -1, "", ""},
      {"part", 20, 4, "part", "part\r\n"},  // input ends inside a line
      {"ab\x1bLc\x1b"
       "1Sd\x1b"
       "A\r",
       20, 4, "abcd", "abcd\r\n"},  // Z-100 keys dropped
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Scripted_ sc;
    sc.s.keys = c.keys;
    char buf[32];
    memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(dos_read_line(buf, c.max), c.result);
    if (c.result >= 0) {
      EXPECT_STREQ(buf, c.line);
      EXPECT_EQ(buf[c.max + 1], 'Q');  // max characters and a NUL, no more
    }
    EXPECT_EQ(sc.s.screen, c.echo);
  }
}

TEST(DosReadLine, CrLfIsOneLineEnd) {
  Scripted_ sc;
  sc.s.keys = "one\r\ntwo\r\n";
  char buf[16];
  EXPECT_EQ(dos_read_line(buf, 15), 3);
  EXPECT_STREQ(buf, "one");
  EXPECT_EQ(dos_read_line(buf, 15), 3);
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(dos_read_line(buf, 15), -1);
}

TEST(DosCharOut, LineFeedGoesOutAsCrLf) {
  Scripted_ sc;
  dos_puts("a\nb\r\n");
  dos_char_out('\n');
  EXPECT_EQ(sc.s.screen, "a\r\nb\r\r\n\r\n");
}

TEST(DosEnvironment, ComspecAndPbkFirstThenTheRest) {
  // The block is built once, from the environment at its first use.
  setenv("COMSPEC", "/bin/test-shell", 1);
  setenv("PBK", "my.bk", 1);
  setenv("KIVTEST_OTHER", "value", 1);
  const char* env = dos_environment();
  EXPECT_STREQ(env, "COMSPEC=/bin/test-shell");
  const char* second = env + strlen(env) + 1;
  EXPECT_STREQ(second, "PBK=my.bk");
  bool other = false;
  int comspecs = 0;
  const char* p = env;
  for (; *p; p += strlen(p) + 1) {
    if (strcmp(p, "KIVTEST_OTHER=value") == 0) other = true;
    if (strncmp(p, "COMSPEC=", 8) == 0) comspecs++;
  }
  EXPECT_TRUE(other);
  EXPECT_EQ(comspecs, 1);
  EXPECT_GE(p - env + 1, 1);
  // At least 200 bytes can be read, however short the environment.
  for (int i = static_cast<int>(p - env); i < 200; i++) EXPECT_EQ(env[i], 0);
}

TEST(DosMemory, BlocksAllocateResizeInPlaceAndFree) {
  uint8_t* b = static_cast<uint8_t*>(dos_alloc(4));
  ASSERT_NE(b, nullptr);
  memset(b, 0xAB, 64);
  EXPECT_EQ(dos_resize(b, 2), 0);
  EXPECT_EQ(dos_resize(b, 4), 0);   // back up to what it had
  EXPECT_EQ(dos_resize(b, 5), -1);  // more would move it
  EXPECT_EQ(b[63], 0xAB);
  EXPECT_EQ(dos_free(b), 0);
  int other;
  EXPECT_EQ(dos_free(&other), -1);
  EXPECT_EQ(dos_resize(&other, 1), -1);
  EXPECT_EQ(dos_alloc(0x20000), nullptr);
}

TEST(DosVersion, TwoEleven) { EXPECT_EQ(dos_version(), 0x0B02u); }

TEST(DosExec, TailIsArgumentsNotShellText) {
  TempDrive t;
  t.write("prog.sh", "#!/bin/sh\necho \"$#:$1:$2\" > out.txt\nexit 5\n");
  chmod((t.path + "/prog.sh").c_str(), 0755);
  std::string prog = t.path + "/prog.sh";
  // Runs in the current directory of the current drive.
  EXPECT_EQ(dos_exec(prog.c_str(), " a;b   $HOME>x "), 5);
  EXPECT_EQ(t.read("out.txt"), "2:a;b:$HOME>x\n");
  EXPECT_FALSE(t.exists("x"));
  EXPECT_EQ(dos_exec("true", ""), 0);
  EXPECT_EQ(dos_exec((t.path + "/missing").c_str(), ""), -1);
  EXPECT_EQ(dos_exec((t.path + "/out.txt").c_str(), ""), -1);  // not executable
  EXPECT_EQ(dos_exec("", ""), -1);
}

}  // namespace
