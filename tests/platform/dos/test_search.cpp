// File control block parsing, FCB and handle searches, long host names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/scripted.h"

namespace {

// Checks how DOS names are parsed into file control blocks, how the FCB and handle searches list
// files, and how host names that do not fit 8.3 get short aliases. Both search styles deliver
// through a transfer area registered with dos_set_dta, and the two listing helpers wrap that loop
// so that tests can compare whole listings. The alias tests then take a listed name and confirm
// that opening, deleting and host-path lookup reach the same file. Aliases depend on the host
// names present when a directory is first listed and are kept afterwards.
struct ParseCase {
  const char* text;
  int options;
  int result;
  int drive;
  const char* name11;  // name and extension as stored
  const char* rest;    // what *end points at
};

TEST(DosParseFcb, Cases) {
  TempDrive t;
  ASSERT_EQ(dos_map_drive(1, t.path.c_str()), 0);
  // The result is 1 when the pattern has wildcards, 0xFF for an unusable drive and 0 otherwise;
  // drive 0 means none was given, and x is 24. A star fills the rest of its field with question
  // marks, and longername.text is cut to LONGERNA and TEX. Option 1 skips a leading separator,
  // which otherwise ends the parse with a blank name.
  const ParseCase cases[] = {
      {"b:foo.c", 0, 0, 2, "FOO     C  ", ""},
      {"*.*", 0, 1, 0, "???????????", ""},
      {"foo", 0, 0, 0, "FOO        ", ""},
      {"B:", 0, 0, 2, "           ", ""},
      {"x:foo", 0, 0xFF, 24, "FOO        ", ""},
      {"c:foo", 0, 0xFF, 3, "FOO        ", ""},  // C: exists but is not mapped
      {"  foo.txt rest", 0, 0, 0, "FOO     TXT", " rest"},
      {"", 0, 0, 0, "           ", ""},
      {"a*.t?", 0, 1, 0, "A???????T? ", ""},
      {"longername.text", 0, 0, 0, "LONGERNATEX", ""},
      {"f?o.", 0, 1, 0, "F?O        ", ""},
      {"one,two", 0, 0, 0, "ONE        ", ",two"},
      {" ;first second", 1, 0, 0, "FIRST      ", " second"},
      {";first", 0, 0, 0, "           ", ";first"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Fcb f;
    // The filler makes a field that the parser leaves unwritten show up as wrong.
    memset(&f, 0x55, sizeof f);
    const char* end = nullptr;
    EXPECT_EQ(dos_parse_fcb(c.text, &f, c.options, &end), c.result);
    EXPECT_EQ(f.drive, c.drive);
    // Reads 11 bytes from name on through ext, which relies on the two lying next to each other.
    EXPECT_EQ(std::string(f.name, 11), c.name11);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, c.rest);
  }
}

struct Listing {
  std::vector<std::string> names;  // 11-byte names
  std::vector<uint32_t> sizes;
};

// Lists the matches of an FCB pattern. The transfer area is local, so a caller must register its
// own again before searching further.
Listing fcb_list(const char* pattern) {
  Listing l;
  Fcb f;
  memset(&f, 0, sizeof f);
  dos_parse_fcb(pattern, &f, 0, nullptr);
  // Turns leading blanks into question marks and stops at the first other character. "A:" parses
  // to a blank name and so becomes eleven question marks, while "foo" is left alone at once.
  for (int i = 0; i < 11; i++) {  // a missing name matches everything
    char& c = i < 8 ? f.name[i] : f.ext[i - 8];
    if (c != ' ') break;
    c = '?';
  }
  // The 16 extra bytes hold a pattern that exposes writes past the area.
  uint8_t dta[FCB_DTA_SIZE + 16];
  memset(dta, 0xEE, sizeof dta);
  dos_set_dta(dta);
  for (int r = dos_search_first(&f); r == 0; r = dos_search_next(&f)) {
    l.names.emplace_back(reinterpret_cast<char*>(dta + 1), 11);
    // The size is stored low byte first: 70000 is 70 11 01 00 in hex. The top byte is cast before
    // the shift so that it cannot overflow a signed int.
    l.sizes.push_back(dta[29] | dta[30] << 8 | dta[31] << 16 | static_cast<uint32_t>(dta[32]) << 24);
    EXPECT_EQ(dta[FCB_DTA_SIZE], 0xEE);  // nothing written beyond the area
  }
  return l;
}

TEST(DosSearchFcb, OrderAndTransferAreaBytes) {
  TempDrive t;
  t.write("foobar.c", std::string(300, 'x'));
  t.write("foo.c", "abc");
  t.write("Zeta", "");
  t.write("alpha.txt", std::string(70000, 'y'));
  std::filesystem::create_directory(t.path + "/subdir");

  Fcb f;
  dos_parse_fcb("*.*", &f, 0, nullptr);
  uint8_t dta[FCB_DTA_SIZE];
  dos_set_dta(dta);
  ASSERT_EQ(dos_search_first(&f), 0);
  EXPECT_EQ(dta[0], 1);  // drive A
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dta + 1), 11), "ALPHA   TXT");
  EXPECT_EQ(dta[29] | dta[30] << 8 | dta[31] << 16 | dta[32] << 24, 70000);
  EXPECT_EQ(dta[12], 0);  // attribute: plain file

  Listing l = fcb_list("*.*");
  // The order is by DOS name, not by creation, which was foobar.c first.
  std::vector<std::string> want = {"ALPHA   TXT", "FOO     C  ", "FOOBAR  C  ", "ZETA       "};
  EXPECT_EQ(l.names, want);  // directories are not listed
  EXPECT_EQ(l.sizes, (std::vector<uint32_t>{70000, 3, 300, 0}));

  EXPECT_EQ(fcb_list("foo*.c").names.size(), 2u);
  // A question mark stands for one position, so FOOBAR does not match.
  EXPECT_EQ(fcb_list("f?o.c").names, std::vector<std::string>{"FOO     C  "});
  EXPECT_EQ(fcb_list("zeta").names, std::vector<std::string>{"ZETA       "});
  EXPECT_TRUE(fcb_list("none.x").names.empty());
  EXPECT_EQ(fcb_list("A:").names.size(), 4u);
}

TEST(DosSearchFcb, OtherDriveAndItsDirectory) {
  TempDrive t;
  std::filesystem::create_directories(t.path + "/b/sub");
  t.write("b/top.txt", "1");
  t.write("b/sub/low.txt", "22");
  ASSERT_EQ(dos_map_drive(1, (t.path + "/b").c_str()), 0);
  uint8_t dta[FCB_DTA_SIZE];
  dos_set_dta(dta);
  Fcb f;
  dos_parse_fcb("b:*.txt", &f, 0, nullptr);
  ASSERT_EQ(dos_search_first(&f), 0);
  EXPECT_EQ(dta[0], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dta + 1), 11), "TOP     TXT");
  EXPECT_EQ(dos_search_next(&f), 0xFF);
  ASSERT_EQ(dos_chdir("b:sub"), 0);
  // An FCB holds a drive but no directory, so the same block now finds the file in B:'s new
  // current directory.
  ASSERT_EQ(dos_search_first(&f), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dta + 1), 11), "LOW     TXT");
  dos_parse_fcb("e:*.*", &f, 0, nullptr);
  EXPECT_EQ(dos_search_first(&f), 0xFF);
}

// Collects the names, and on request the attributes, of a handle search. The name is a
// NUL-terminated string at offset 30 and the attribute byte is at 21. Its area is local too, so
// callers must not search on with it.
std::vector<std::string> find_list(const char* pattern, int attributes, std::vector<int>* attrs = nullptr) {
  std::vector<std::string> names;
  uint8_t dta[FIND_DTA_SIZE];
  dos_set_dta(dta);
  for (int r = dos_find_first(pattern, attributes); r == 0; r = dos_find_next()) {
    names.emplace_back(reinterpret_cast<char*>(dta + 30));
    if (attrs) attrs->push_back(dta[21]);
  }
  return names;
}

TEST(DosSearchHandle, AreaLayoutDirectoriesAndPaths) {
  TempDrive t;
  t.write("data.bin", std::string(1234, 'z'));
  std::filesystem::create_directory(t.path + "/docs");
  t.write("docs/readme", "r");

  uint8_t dta[FIND_DTA_SIZE];
  memset(dta, 0xEE, sizeof dta);
  dos_set_dta(dta);
  ASSERT_EQ(dos_find_first("data.bin", 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(dta + 30), "DATA.BIN");
  EXPECT_EQ(dta[21], 0);
  EXPECT_EQ(dta[26] | dta[27] << 8 | dta[28] << 16 | dta[29] << 24, 1234);
  unsigned date = dta[24] | dta[25] << 8;
  // The top seven bits count years from 1980, so 40 is 2020.
  EXPECT_GE(date >> 9, 40u);  // a year after 2019
  EXPECT_EQ(dos_find_next(), -1);

  EXPECT_EQ(find_list("*.*", 0), std::vector<std::string>{"DATA.BIN"});
  std::vector<int> attrs;
  // 0x10 adds directories to the plain files that are listed anyway, as the same pattern with 0
  // above shows.
  EXPECT_EQ(find_list("*.*", 0x11, &attrs), (std::vector<std::string>{"DATA.BIN", "DOCS"}));
  EXPECT_EQ(attrs, (std::vector<int>{0, 0x10}));
  EXPECT_EQ(find_list("docs", 0x11), std::vector<std::string>{"DOCS"});
  // The dot entries appear in a subdirectory but not in the root listing above.
  EXPECT_EQ(find_list("docs\\*.*", 0x11), (std::vector<std::string>{".", "..", "README"}));
  EXPECT_EQ(find_list("a:\\docs/*", 0), std::vector<std::string>{"README"});
  EXPECT_TRUE(find_list("nothing.*", 0x11).empty());
  EXPECT_TRUE(find_list("nodir\\*.*", 0x11).empty());
  EXPECT_TRUE(find_list("c:*.*", 0x11).empty());
}

TEST(DosLongNames, AliasListedOpenedMatchedAndDeleted) {
  TempDrive t;
  t.write("my long report.text", "long one");
  t.write("my long report 2.text", "long two");
  t.write("archive.tar.gz", "gz");
  t.write("short.txt", "s");
  t.write("Short.TXT", "clash");  // fits, but the DOS name is taken

  std::vector<std::string> names = find_list("*.*", 0);
  // Blanks are dropped and the stem is cut to make room for the number: "my long report" becomes
  // MYLONG~1. The extension is taken after the last dot and cut to three, so archive.tar.gz ends
  // in GZ.
  std::vector<std::string> want = {"ARCHIV~1.GZ", "MYLONG~1.TEX", "MYLONG~2.TEX", "SHORT.TXT", "SHORT~1.TXT"};
  EXPECT_EQ(names, want);

  // Numbering follows the host names' byte order: "my long report 2" sorts first.
  char path[4096];
  ASSERT_EQ(dos_host_path("mylong~1.tex", path, sizeof path), 0);
  // After the common part a blank (0x20) meets a dot (0x2E), and the blank sorts lower.
  EXPECT_EQ(std::string(path), t.path + "/my long report 2.text");
  ASSERT_EQ(dos_host_path("SHORT~1.TXT", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), t.path + "/short.txt");
  ASSERT_EQ(dos_host_path("SHORT.TXT", path, sizeof path), 0);
  // Capital S sorts before small s, so Short.TXT keeps the plain name and short.txt gets the
  // numbered one.
  EXPECT_EQ(std::string(path), t.path + "/Short.TXT");

  int h = dos_open("MYLONG~2.TEX", 0);
  ASSERT_GE(h, 0);
  char buf[16] = {};
  EXPECT_EQ(dos_read(h, buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "long one");
  dos_close(h);
  h = dos_open("my long report.text", 0);  // the whole host name works too
  EXPECT_GE(h, 0);
  dos_close(h);

  EXPECT_EQ(find_list("*.tex", 0), (std::vector<std::string>{"MYLONG~1.TEX", "MYLONG~2.TEX"}));
  // Searching by the full host name works, but the result is still reported by its alias.
  EXPECT_EQ(find_list("my long report.text", 0), std::vector<std::string>{"MYLONG~2.TEX"});
  EXPECT_EQ(fcb_list("arch*.gz").names, std::vector<std::string>{"ARCHIV~1GZ "});

  EXPECT_EQ(dos_rename("ARCHIV~1.GZ", "short.txt"), -1);
  // Number 2 belongs to the name without the 2, as the numbering above shows, so that is the file
  // that must vanish.
  EXPECT_EQ(dos_delete("mylong~2.tex"), 0);
  EXPECT_FALSE(t.exists("my long report.text"));
  EXPECT_TRUE(t.exists("my long report 2.text"));
}

TEST(DosSearchHandle, PlainNameFindsOnlyTheFileItOpens) {
  TempDrive t;
  t.write("my", "1");
  t.write("my long report.text", "2");
  t.write("longerna.tex", "3");
  t.write("longername.text", "4");
  t.write("Short.TXT", "5");
  t.write("short.txt", "6");
  struct Case {
    const char* name;
    std::vector<std::string> found;
  };
  // Each plain name has a near miss on the drive. Stopping at the first blank would turn "my long
  // report.text" into MY, and cutting longername.text to 8.3 would find LONGERNA.TEX, a different
  // file.
  const Case cases[] = {
      {"my long report.text", {"MYLONG~1.TEX"}},
      {"longername.text", {"LONGER~1.TEX"}},
      {"LONGERNA.TEX", {"LONGERNA.TEX"}},
      {"my", {"MY"}},
      {"short.txt", {"SHORT~1.TXT"}},  // the exact host name, as open takes it
      {"SHORT.TXT", {"SHORT.TXT"}},
      {"missing.txt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_list(c.name, 0x11), c.found);
  }
}

TEST(DosLongNames, NumbersThatShortenTheStemStillNeverCollide) {
  TempDrive t;
  // "abcde+..." gives the stem ABCDE, "abcdef ..." ABCDEF; from ~10 on both
  // become ABCDE~NN.
  for (int i = 1; i <= 10; i++) t.write("abcde" + std::string(i, '+') + ".txt", "");
  for (int i = 0; i < 10; i++) t.write("abcdef " + std::to_string(i) + ".txt", "");
  std::vector<std::string> names = find_list("*.*", 0);
  ASSERT_EQ(names.size(), 20u);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal names side by side, so adjacent_find reaching the end means there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  char path[4096];
  ASSERT_EQ(dos_host_path("ABCDE~10.TXT", path, sizeof path), 0);
  // More plus signs sort first, because + (0x2B) is below the dot (0x2E). The single-plus name is
  // therefore tenth, and ABCDE~10 fills all eight characters.
  EXPECT_EQ(std::string(path), t.path + "/abcde+.txt");  // "+." sorts after "++"
  ASSERT_EQ(dos_host_path("ABCDE~11.TXT", path, sizeof path), 0);
  // "abcdef 0" to "abcdef 8" take ABCDEF~1 to ~9. The tenth needs two digits, so its stem shrinks
  // to ABCDE; ~10 is already taken there and it moves on to ~11.
  EXPECT_EQ(std::string(path), t.path + "/abcdef 9.txt");
  ASSERT_EQ(dos_host_path("ABCDEF~9.TXT", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), t.path + "/abcdef 8.txt");
}

TEST(DosLongNames, AliasesStayWithTheirFilesWhileNamesComeAndGo) {
  TempDrive t;
  t.write("report one.txt", "1");
  t.write("report three.txt", "3");
  t.write("report two.txt", "2");
  // This first listing fixes the aliases, in byte order: one, three, two. The rest of the test
  // depends on it coming before the delete.
  EXPECT_EQ(find_list("*.*", 0), (std::vector<std::string>{"REPORT~1.TXT", "REPORT~2.TXT", "REPORT~3.TXT"}));
  ASSERT_EQ(dos_delete("REPORT~2.TXT"), 0);  // "report three.txt"
  EXPECT_TRUE(t.exists("report two.txt"));
  t.write("report four.txt", "4");  // a new name does not take the freed alias
  // "report four.txt" sorts ahead of the others, so numbering afresh would have shifted them; it
  // gets the next unused number instead.
  EXPECT_EQ(find_list("*.*", 0), (std::vector<std::string>{"REPORT~1.TXT", "REPORT~3.TXT", "REPORT~4.TXT"}));
  // The alias of the deleted file must not lead to some other file.
  EXPECT_EQ(dos_open("REPORT~2.TXT", 0), -1);
  char path[4096];
  ASSERT_EQ(dos_host_path("report~3.txt", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), t.path + "/report two.txt");
}

TEST(DosLongNames, UnshowableNamesAreSkipped) {
  TempDrive t;
  t.write("\xe6\x97\xa5\xe6\x9c\xac", "x");  // no DOS character at all
  t.write(".profile", "p");
  t.write("ok", "o");
  // The leading dot is dropped. PROFILE would fit in eight characters, yet the name was altered
  // and so still gets a number.
  EXPECT_EQ(find_list("*.*", 0), (std::vector<std::string>{"OK", "PROFIL~1"}));
  EXPECT_EQ(fcb_list("*.*").names.size(), 2u);
}

}  // namespace
