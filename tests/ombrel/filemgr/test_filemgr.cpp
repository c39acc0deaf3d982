// The file manager (I CHR) on temporary drives, and next_match on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "ombrel/filemgr/filemgr.h"
#include "ombrel/filemgr/next_match.h"
#include "ombrel/phonebook/phonebook.h"
#include "platform/dos.h"
#include "tests/ombrel/ombrel_fixture.h"

namespace {

// Feeds typed lines to the file manager through a scripted console, then compares the recorded
// screen, the files on two temporary drives and shared state such as the current disk and the
// capture buffer. One call of run is a whole session; answers cuts its screen at the prompts, and
// further helpers take a DIR listing apart. The keys of a session normally end with an empty line,
// which leaves the file manager, while the drive and directory it chose stay in force for the next
// session of the same test. The last tests call next_match directly, whose search state also lives
// on between calls.
const char PROMPT[] = "\nDIR, REN, DEL, TYPE, CD, X: (or CR to quit) ==> ";
// 40 printed characters between two escapes that take no column; the erase string in the TYPE test
// depends on this width.
const char MORE[] = "\n\epHit space bar for more  (or CR  to quit)\eq";

// One placed record of a DIR listing.
struct Shown {
  // Both count from 0, with the offset of 32 in the cursor address already taken off.
  int row, column;
  // The field is 7 characters wide and keeps its blanks: a size is set to the right, as in "
  // 100", and a directory shows "<DIR>  ".
  std::string name, field;
  bool operator==(const Shown&) const = default;
};

// Adds a second drive, B, to the drive A that the base fixture provides. Both are host
// directories, so tests can prepare and check files without going through the DOS calls.
class FileManager : public OmbrelTest {
 protected:
  std::string b_path;
  void SetUp() override {
    OmbrelTest::SetUp();
    char tmpl[] = "/tmp/kivtest_b.XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    b_path = mkdtemp(tmpl);
    // Drives are numbered from 0 for A, so 1 is B, the same numbering that dos_current_disk
    // returns.
    dos_map_drive(1, b_path.c_str());
    // The flag is global and stays 0 when a search is left before it runs dry; without this an
    // earlier test's search could go on in the next one.
    next_match_new_search = 1;
  }
  void TearDown() override {
    // With the error code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(b_path, ec);
    OmbrelTest::TearDown();
  }
  // Parent directories are made as needed, and a size of 0 leaves an empty file. The function
  // returns void because ASSERT_NE needs that; a failure there leaves this helper but not the test
  // that called it.
  void file(const std::string& path, size_t size, char fill = 'x') {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string bytes(size, fill);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  void a_file(const std::string& name, size_t size) { file(drive->path + "/" + name, size); }
  // Runs the file manager on the typed lines; the screen with CR LF as
  // LF and without the frame's pixels.
  std::string run(const std::string& keys) {
    // Keys and screen are replaced, not added to, so the result covers this session alone.
    s->keys = keys;
    s->screen.clear();
    file_manager();
    // Leftover keys mean that the file manager returned before it read the whole script, for
    // example because it took one key as the empty line that leaves.
    EXPECT_TRUE(s->keys.empty()) << "keys left: " << s->keys;
    std::string text;
    for (size_t i = 0; i < s->screen.size(); i++) {
      // Drops a CR just before LF and keeps any other, so "\r\r\n" becomes "\r\n". Tests can thus
      // still see an echoed CR or one that goes back to the start of the line.
      if (s->screen[i] == '\r' && i + 1 < s->screen.size() && s->screen[i + 1] == '\n') continue;
      text += s->screen[i];
    }
    return text;
  }
  // What the commands wrote after the menu, one entry per prompt.
  std::vector<std::string> answers(const std::string& keys) {
    // Each entry starts with the echo of the typed line. "dir\r\r" gives two entries: "dir" with
    // its output, and "\n" for the empty line that leaves. Questions other than PROMPT, such as
    // the one for a savefile, stay inside the entry of their command.
    std::string text = run(keys);
    std::vector<std::string> out;
    size_t at = text.find(PROMPT);
    while (at != std::string::npos) {
      at += strlen(PROMPT);
      size_t next = text.find(PROMPT, at);
      out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    return out;
  }
};

// The records placed by a DIR output, in the order written.
std::vector<Shown> placed(const std::string& text) {
  std::vector<Shown> out;
  // A record is ESC Y, a row byte and a column byte, 13 characters of name and 7 of size. In "\eY
  // ONE.TXT      1234567" the two blanks (32 each) mean row 0 and column 0, and the name is filled
  // up with 6 blanks.
  for (size_t at = text.find("\eY"); at != std::string::npos; at = text.find("\eY", at + 1)) {
    // "5" is 53 and "4" is 52, so this address is row 21, column 20. Records use rows 0 to 20 and
    // cannot be mistaken for it.
    if (text.compare(at + 2, 2, "54") == 0) continue;  // the summary
    Shown r{text[at + 2] - 32, text[at + 3] - 32, text.substr(at + 4, 13), text.substr(at + 17, 7)};
    // A name of blanks alone gives npos, and npos + 1 wraps to 0, so the whole string is erased.
    r.name.erase(r.name.find_last_not_of(' ') + 1);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> names(const std::vector<Shown>& records) {
  std::vector<std::string> out;
  for (const Shown& r : records) out.push_back(r.name);
  return out;
}

std::string summary(const std::string& text) {
  // The result runs on through the prompt that follows, so callers compare only its beginning. It
  // is empty when no summary was written.
  size_t at = text.rfind("\eY54");
  return at == std::string::npos ? "" : text.substr(at + 4);
}

TEST_F(FileManager, MenuThenPromptAndAnEmptyLineLeaves) {
  std::string text = run("\r");
  EXPECT_EQ(text.substr(0, 2), "\eE");
  EXPECT_NE(text.find("\t\t\t\epFile       Manager\eq\n\n"), std::string::npos);
  EXPECT_NE(text.find("\t\tCD pathname\t(change default directory)\n\n\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - strlen(PROMPT) - 1), std::string(PROMPT) + "\n");
  // The two screens differ by the newline echoed for CR, which is added here.
  EXPECT_EQ(run("") + "\n", run("\r"));  // a keyboard at its end leaves too
}

TEST_F(FileManager, DirDefaultsAndArguments) {
  // Made in the order b, a, while the listing must show A.C first: the names are compared in the
  // order written, so the cases pin the sorting too.
  a_file("b.txt", 3);
  a_file("a.c", 5);
  a_file("sub/inner.txt", 7);
  a_file("sub/deeper/x", 1);
  file(b_path + "/root.b", 11);
  file(b_path + "/bsub/insub.b", 13);
  // Sets the current directory of B and leaves A the current drive. "dir b:" then lists \bsub,
  // with "." and "..", while "dir b:\" lists the root, which has neither.
  ASSERT_EQ(dos_chdir("b:\\bsub"), 0);
  struct Case {
    const char* line;
    std::vector<std::string> listed;
  } cases[] = {
      {"dir", {"A.C", "B.TXT", "SUB"}},
      {"dir ", {"A.C", "B.TXT", "SUB"}},
      {"DIR *.TXT", {"B.TXT"}},
      {"Dir sub", {".", "..", "DEEPER", "INNER.TXT"}},
      {"dir b:", {".", "..", "INSUB.B"}},  // the drive's current directory
      {"dir b:\\", {"BSUB", "ROOT.B"}},
      {"dir a:*.c", {"A.C"}},
      {"dir nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> got = answers(std::string(c.line) + "\r\r");
    ASSERT_EQ(got.size(), 2u);
    // The 3 extra characters are the newline after the echoed line and the ESC E that clears the
    // screen before the listing.
    EXPECT_EQ(got[0].substr(0, strlen(c.line) + 3), std::string(c.line) + "\n\eE");
    EXPECT_EQ(names(placed(got[0])), c.listed);
    EXPECT_EQ(got[1], "\n");
  }
}

TEST_F(FileManager, DirPlacesColumnsWithSizesAndDirectories) {
  a_file("one.txt", 1234567);
  a_file("zero", 0);
  a_file("sub/x", 1);
  std::string text = run("dir\r\r");
  std::vector<Shown> expected = {
      {0, 0, "ONE.TXT", "1234567"},
      {1, 0, "SUB", "<DIR>  "},
      {2, 0, "ZERO", "      0"},
  };
  EXPECT_EQ(placed(text), expected);
  EXPECT_NE(text.find("\eY  ONE.TXT      1234567"), std::string::npos);
  // The directory counts as one of the 3 files. The 1234567 bytes are divided by 1000 and cut off,
  // not rounded, which gives 1234.
  EXPECT_EQ(summary(text).substr(0, 25), "3 files occupying 1234+ K");
}

TEST_F(FileManager, DirTotalsInThousands) {
  // The sizes are added up before the division: 1000 and 999 make 1999 and show 1, while 500 and
  // 499 make 999 and show 0.
  struct Case {
    std::vector<size_t> sizes;
    const char* line;
  } cases[] = {
      {{1000, 999}, "2 files occupying 1+ K\n"},
      {{999}, "1 files occupying 0+ K\n"},
      {{500, 499}, "2 files occupying 0+ K\n"},
      {{}, "0 files occupying 0+ K\n"},
      {{40000000, 40000000}, "2 files occupying 80000+ K\n"},  // beyond 16 bits of K
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties B between the cases, or the files of the case before would be counted again.
    for (const auto& entry : std::filesystem::directory_iterator(b_path)) std::filesystem::remove(entry.path());
    for (size_t i = 0; i < c.sizes.size(); i++) file(b_path + "/f" + std::to_string(i), c.sizes[i]);
    std::string text = run("dir b:\r\r");
    EXPECT_EQ(summary(text).substr(0, strlen(c.line)), c.line);
  }
}

TEST_F(FileManager, DirPagesAfterSixtyThreeRecords) {
  for (int i = 0; i < 100; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%03d.dat", i);
    a_file(name, 100);
  }
  // A blank goes on to the next page, which starts at the top left.
  std::string text = run("dir\r \r");
  // A page has 3 columns of 21 rows, 26 characters apart, filled downwards. Record 62 is at row 62
  // % 21 = 20 and column 62 / 21 * 26 = 52; record 63 starts the next page at 0, 0.
  std::vector<Shown> all = placed(text);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0], (Shown{0, 0, "F000.DAT", "    100"}));
  EXPECT_EQ(all[20], (Shown{20, 0, "F020.DAT", "    100"}));
  EXPECT_EQ(all[21], (Shown{0, 26, "F021.DAT", "    100"}));
  EXPECT_EQ(all[62], (Shown{20, 52, "F062.DAT", "    100"}));
  EXPECT_EQ(all[63], (Shown{0, 0, "F063.DAT", "    100"}));
  size_t prompt = text.find(MORE);
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_LT(text.find("F062.DAT"), prompt);
  EXPECT_EQ(text.substr(prompt + strlen(MORE), 3), " \eE");  // the key echoed, then a clear
  // The remaining 37 records fit on the second page, so no second question may appear.
  EXPECT_EQ(text.find(MORE, prompt + 1), std::string::npos);
  EXPECT_EQ(summary(text).substr(0, 25), "100 files occupying 10+ K");

  // CR at the prompt jumps to the summary: every file counted, only the
  // shown ones totalled.
  text = run("dir\r\r\r");
  // One page of 63 files at 100 bytes makes 6300, hence 6+ K in the summary, although all 100
  // files are counted.
  EXPECT_EQ(placed(text).size(), 63u);
  EXPECT_NE(text.find(std::string(MORE) + "\r"), std::string::npos);
  EXPECT_EQ(summary(text).substr(0, 24), "100 files occupying 6+ K");
}

TEST_F(FileManager, DirListsAtMost282RecordsButCountsAll) {
  for (int i = 0; i < 290; i++) {
    char name[16];
    snprintf(name, sizeof name, "g%03d", i);
    a_file(name, 1000);
  }
  std::string text = run("dir\r     \r");
  std::vector<Shown> all = placed(text);
  // Four full pages hold 252 records and the fifth the last 30. The total takes in only the 282
  // listed files of 1000 bytes, while the count goes on to 290.
  ASSERT_EQ(all.size(), 282u);
  EXPECT_EQ(all.back().name, "G281");
  EXPECT_EQ(summary(text).substr(0, 26), "290 files occupying 282+ K");
}

// DIR's table overwrites the book in memory: the next F1 reads the file
// again and dials what it says now.
TEST_F(FileManager, DirMakesTheNextF1ReadTheBookAgain) {
  // One complete F1: the key picks the entry, and the result is what went out on the line. For
  // "(A)$ATDT1$" that is the text between the dollar signs with a CR added.
  auto dial = [&](const std::string& key) {
    s->keys = key;
    s->sent.clear();
    dial_from_book();
    return s->sent;
  };
  a_file("x.txt", 10);
  drive->write("phone.bk", "(A)$ATDT1$");
  EXPECT_EQ(dial("A"), "ATDT1\r");
  drive->write("phone.bk", "(A)$ATDT2$");
  EXPECT_EQ(dial("A"), "ATDT1\r");  // held in memory
  run("dir\r\r");
  EXPECT_EQ(dial("A"), "ATDT2\r");
}

TEST_F(FileManager, CommandsAreCaseBlindAndUnknownOnesSaySo) {
  // The one byte is the default fill "x", so TYPE answers "x" with no newline after it.
  a_file("x.txt", 1);
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"dq", ""},  // "d" and another letter: silently nothing
      {"d", ""},
      {"zap", "Unrecognized command\n"},
      {"?", "Unrecognized command\n"},
      {"TYPE X.TXT", "x"},
      {"Type x.txt", "x"},
      {"DEL NONE", "Cant Delete none\n"},  // patterns go lower case
      {"CD NOWHERE", "Error -- Invalid Path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> got = answers(std::string(c.line) + "\r\r");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(c.line) + "\n" + c.answer);
  }
}

TEST_F(FileManager, DelThroughADirectoryStaysInIt) {
  a_file("sub/one.txt", 1);
  a_file("sub/two.c", 1);
  a_file("sub/inner/kept.txt", 1);
  a_file("outside.txt", 1);
  // A plain directory name stands for the entries in it. DEL passes over "." and ".." without a
  // word, tries the directory INNER and is refused, then goes on with the files after it.
  std::vector<std::string> got = answers("del sub\r\r");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "del sub\n"
            "Deleting sub\\INNER\n"
            "Cant delete sub\\INNER\n"
            "Deleting sub\\ONE.TXT\n"
            "Deleting sub\\TWO.C\n");
  EXPECT_FALSE(drive->exists("sub/one.txt"));
  EXPECT_FALSE(drive->exists("sub/two.c"));
  EXPECT_TRUE(drive->exists("sub/inner/kept.txt"));
  EXPECT_TRUE(drive->exists("outside.txt"));
}

TEST_F(FileManager, DelMessagesForOneFileAndForNoMatch) {
  a_file("a.txt", 1);
  a_file("b.txt", 1);
  a_file("locked.txt", 1);
  // The write bits decide here: DEL must refuse a read-only file, even though the host would let
  // the owner of the directory unlink it.
  chmod((drive->path + "/locked.txt").c_str(), 0444);
  std::vector<std::string> got = answers("del *.txt\rdel *.txt\rdel b:q?\r\r");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0],
            "del *.txt\n"
            "Deleting A.TXT\n"
            "Deleting B.TXT\n"
            "Deleting LOCKED.TXT\n"
            "Cant delete LOCKED.TXT\n");
  // The second round finds only the file that was refused before, which shows that the other two
  // are really gone.
  EXPECT_EQ(got[1], "del *.txt\nDeleting LOCKED.TXT\nCant delete LOCKED.TXT\n");
  // When nothing matches, the message repeats the pattern itself and has a capital D, unlike the
  // message for a file that was found but not deleted.
  EXPECT_EQ(got[2], "del b:q?\nCant Delete b:q?\n");
  EXPECT_TRUE(drive->exists("locked.txt"));
  chmod((drive->path + "/locked.txt").c_str(), 0644);
}

TEST_F(FileManager, LongHostNamesGoThroughTheirAliases) {
  drive->write("my long file.text", "long one\n");
  drive->write("other long name.text", "second\n");
  std::string text = run("dir\r\r");
  // An alias drops the blanks, keeps six letters, adds ~1 and cuts the extension to three: "my
  // long file.text" becomes MYLONG~1.TEX.
  EXPECT_EQ(names(placed(text)), (std::vector<std::string>{"MYLONG~1.TEX", "OTHERL~1.TEX"}));
  // TYPE takes the rest of the line as one name, so the long form works there. REN splits its line
  // at blanks into two names and is therefore given the alias.
  std::vector<std::string> got = answers(
      "type mylong~1.tex\r"
      "type my long file.text\r"
      "ren mylong~1.tex short.txt\r"
      "del otherl~1.tex\r\r");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "type mylong~1.tex\nlong one\n");
  EXPECT_EQ(got[1], "type my long file.text\nlong one\n");
  EXPECT_EQ(got[2], "ren mylong~1.tex short.txt\n");
  EXPECT_EQ(got[3], "del otherl~1.tex\nDeleting OTHERL~1.TEX\n");
  EXPECT_EQ(drive->read("short.txt"), "long one\n");
  EXPECT_FALSE(drive->exists("my long file.text"));
  EXPECT_FALSE(drive->exists("other long name.text"));
}

TEST_F(FileManager, RenRefusesAnExistingNameAndReportsBoth) {
  drive->write("a.c", "A");
  drive->write("b.c", "B");
  std::vector<std::string> got = answers("ren a.c b.c\rren gone.c x.c\rren a.c   c.c\r\r");
  ASSERT_EQ(got.size(), 4u);
  // A plain rename on the host would replace b.c. The refusal is checked further down by b.c still
  // holding "B".
  EXPECT_EQ(got[0], "ren a.c b.c\nCant Rename a.c to  b.c\n");
  EXPECT_EQ(got[1], "ren gone.c x.c\nCant Rename gone.c to  x.c\n");
  // Several blanks between the names count as one separator, and success prints nothing.
  EXPECT_EQ(got[2], "ren a.c   c.c\n");
  EXPECT_EQ(drive->read("b.c"), "B");
  EXPECT_EQ(drive->read("c.c"), "A");
  EXPECT_FALSE(drive->exists("a.c"));
}

TEST_F(FileManager, CdChangesTheDirectoryOrSaysInvalidPath) {
  a_file("sub/inside.txt", 1);
  a_file("top.txt", 1);
  // "cd sub" has to be the last case: the directory stays changed after the session, and the
  // listing below starts from there.
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"cd nowhere", "Error -- Invalid Path\n"},
      {"cd top.txt", "Error -- Invalid Path\n"},
      {"cd", "Error -- Invalid Path\n"},
      {"cd q:\\", "Error -- Invalid Path\n"},
      {"cd sub", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> got = answers(std::string(c.line) + "\r\r");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(c.line) + "\n" + c.answer);
  }
  EXPECT_EQ(names(placed(run("dir\r\r"))), (std::vector<std::string>{".", "..", "INSIDE.TXT"}));
  run("cd ..\r\r");
  EXPECT_EQ(names(placed(run("dir\r\r"))), (std::vector<std::string>{"SUB", "TOP.TXT"}));
}

TEST_F(FileManager, DriveLetterSelectsTheDiskSilently) {
  file(b_path + "/on_b.txt", 1);
  std::vector<std::string> got = answers("b:\rq:\r\r");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "b:\n");
  EXPECT_EQ(got[1], "q:\n");  // a missing drive is not reported
  // Still B after "q:", so a drive that does not exist leaves the current one alone.
  EXPECT_EQ(dos_current_disk(), 1);
  EXPECT_EQ(names(placed(run("dir\r\r"))), (std::vector<std::string>{"ON_B.TXT"}));
  run("A:\r\r");
  EXPECT_EQ(dos_current_disk(), 0);
}

TEST_F(FileManager, DriveChangeAndCdAskAboutUnsavedCaptureFirst) {
  a_file("sub/x", 1);
  // Puts text straight into the capture buffer and sets its length, which is all it takes for the
  // text to count as unsaved.
  auto capture = [](const char* text) {
    memcpy(capture_store.capture_area, text, strlen(text));
    capture_store.capture_count = static_cast<uint16_t>(strlen(text));
  };
  // Saved under a name in the directory being left.
  capture("before cd");
  // The second line answers the question about the captured text. The file must land in the old
  // directory, so the save has to happen before the change; the listing of sub below shows X
  // alone.
  std::vector<std::string> got = answers("cd sub\rsaved.txt\r\r");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("cd sub\n\n\aCapture Buffer Has Unsaved Data\n"), 0u);
  EXPECT_EQ(drive->read("saved.txt").substr(0, 9), "before cd");
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(names(placed(run("dir\r\r"))), (std::vector<std::string>{".", "..", "X"}));
  // Cleared with CR, then the drive changes.
  capture("before b:");
  // The first CR ends the command, the second clears the buffer, and the third is the empty line
  // that leaves.
  got = answers("b:\r\r\r");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("b:\n\n\aCapture Buffer Has Unsaved Data\n"), 0u);
  EXPECT_EQ(capture_store.capture_count, 0);
  EXPECT_EQ(dos_current_disk(), 1);
  // Nothing captured: no question.
  EXPECT_EQ(answers("a:\r\r")[0], "a:\n");
}

TEST_F(FileManager, CapturedTextThatCannotReachTheDiskKeepsTheDirectory) {
  // The spill file cannot be made (a directory has its name) and no answer
  // can come: the text stays in memory, and so do the drive and directory.
  a_file("sub/x", 1);
  std::filesystem::create_directory(drive->path + "/ombcapt.tmp");
  memcpy(capture_store.capture_area, "kept", 4);
  capture_store.capture_count = 4;
  // Each session's keys stop at the command, so the question about the text meets the end of the
  // keyboard. The second command finds the buffer just as the first left it.
  for (const char* line : {"b:\r", "cd sub\r"}) {
    SCOPED_TRACE(line);
    std::string text = run(line);
    EXPECT_NE(text.find("Capture Buffer Has Unsaved Data"), std::string::npos);
    EXPECT_NE(text.find("stays in memory"), std::string::npos);
    EXPECT_EQ(capture_store.capture_count, 4);
    EXPECT_EQ(dos_current_disk(), 0);
    EXPECT_EQ(names(placed(run("dir\r\r"))), (std::vector<std::string>{"OMBCAPT.TMP", "SUB"}));
  }
}

TEST_F(FileManager, TypePausesEveryTwentyTwoLines) {
  std::string body;
  for (int i = 1; i <= 50; i++) body += "line " + std::to_string(i) + "\r\n";
  drive->write("long.txt", body);
  // The blank shows the next 22 lines, the first CR stops at the second question, and the last CR
  // leaves the file manager.
  std::string text = run("type long.txt\r \r\r");
  // 41 blanks cover the 40 characters of the question and the echoed key; the second CR puts the
  // next line of the file at column 0.
  const std::string erase = "\r" + std::string(41, ' ') + "\r";
  size_t first = text.find(MORE);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.substr(first - 8, 8), "line 22\n");
  EXPECT_EQ(text.substr(first + strlen(MORE), 1 + erase.size() + 7), " " + erase + "line 23");
  size_t second = text.find(MORE, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(second - 8, 8), "line 44\n");
  // run keeps this CR because LF does not follow it directly on the raw screen.
  EXPECT_EQ(text.substr(second + strlen(MORE), 3), "\r\n\n");  // CR echoed, then LF
  EXPECT_EQ(text.find("line 45"), std::string::npos);
  EXPECT_EQ(text.substr(0, first).find('\r'), std::string::npos);  // the file's CRs dropped
}

TEST_F(FileManager, TypeEndsAtControlZAndCutsLongLines) {
  // Covers where the text ends and what is left out: nothing after Control-Z is shown, every CR is
  // dropped, even two in a row, and a last line without LF gets none added.
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"one\r\ntwo\x1atail\r\n", "one\ntwo"},
      {"no line end", "no line end"},
      {"", ""},
      {std::string(140, 'a') + "\n", std::string(140, 'a') + "\n"},  // read in two pieces
      {"a\r\rb\n\n", "ab\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    drive->write("t.txt", c.body);
    std::vector<std::string> got = answers("type t.txt\r\r");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "type t.txt\n" + c.shown);
  }
  std::vector<std::string> got = answers("type gone.txt\r\r");
  EXPECT_EQ(got[0], "type gone.txt\nCant open gone.txt\n");
}

// ---- next_match ----

struct Match {
  // The pattern is the caller's buffer as next_match left it, with the found name in place of the
  // wild part.
  std::string pattern, name;
  // -1 marks a directory.
  int32_t size;
  bool operator==(const Match&) const = default;
};
// googletest finds this by argument-dependent lookup and uses it to show a Match in a failure
// message.
void PrintTo(const Match& m, std::ostream* os) { *os << "{" << m.pattern << ", " << m.name << ", " << m.size << "}"; }

class NextMatch : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    // The scripted platform is installed before the drive is made and removed after it; TearDown
    // keeps the reverse order.
    s = &install_scripted();
    drive = new TempDrive();
    next_match_new_search = 1;
    std::filesystem::create_directories(drive->path + "/sub/deep");
    drive->write("a.txt", "aaa");
    drive->write("b.txt", "bb");
    drive->write("c.doc", "c");
    drive->write("sub/in.txt", "12345");
  }
  void TearDown() override {
    delete drive;
    uninstall_scripted();
  }
  std::vector<Match> all(const std::string& pattern, int limit = 100) {
    // next_match writes the found path back into this buffer, which may become longer than the
    // pattern: "sub" turns into "sub\IN.TXT". It therefore needs room beyond the pattern's own
    // length.
    char buffer[132] = {};
    strcpy(buffer, pattern.c_str());
    std::vector<Match> out;
    // Room for 8 characters, a dot, 3 characters and the closing zero.
    char name[13];
    int32_t size;
    // The limit is tested before the call, so with a limit of 1 next_match runs exactly once and
    // the search stays open.
    while (static_cast<int>(out.size()) < limit && next_match(buffer, name, &size) == 1)
      out.push_back({buffer, name, size});
    return out;
  }
};

TEST_F(NextMatch, PatternsAndTheRewrittenPattern) {
  struct Case {
    const char* pattern;
    std::vector<Match> matches;
  } cases[] = {
      {"*.txt", {{"A.TXT", "A.TXT", 3}, {"B.TXT", "B.TXT", 2}}},
      {"?.doc", {{"C.DOC", "C.DOC", 1}}},
      {"b.txt", {{"B.TXT", "B.TXT", 2}}},
      {"B.TXT", {{"B.TXT", "B.TXT", 2}}},
      {"none.txt", {}},
      {"nodir\\*.*", {}},
      {"a:*.doc", {{"a:C.DOC", "C.DOC", 1}}},
      {"a:\\sub\\*.txt", {{"a:\\sub\\IN.TXT", "IN.TXT", 5}}},
      {"sub/i*.*", {{"sub/IN.TXT", "IN.TXT", 5}}},
      // A plain directory name stands for the files in it.
      {"sub", {{"sub\\.", ".", -1}, {"sub\\..", "..", -1}, {"sub\\DEEP", "DEEP", -1}, {"sub\\IN.TXT", "IN.TXT", 5}}},
      {"a:sub",
       {{"a:sub\\.", ".", -1}, {"a:sub\\..", "..", -1}, {"a:sub\\DEEP", "DEEP", -1}, {"a:sub\\IN.TXT", "IN.TXT", 5}}},
      // A wild pattern lists directories as themselves.
      {"s*", {{"SUB", "SUB", -1}}},
      {"sub\\deep", {{"sub\\deep\\.", ".", -1}, {"sub\\deep\\..", "..", -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<Match> got = all(c.pattern);
    // Sorted here so that the cases do not depend on the order in which next_match finds the
    // entries.
    std::sort(got.begin(), got.end(), [](const Match& x, const Match& y) { return x.name < y.name; });
    EXPECT_EQ(got, c.matches);
    EXPECT_EQ(next_match_new_search, 1);  // run dry: the next call starts anew
  }
}

TEST_F(NextMatch, AFreshSearchAfterAnAbandonedOne) {
  // Stops after one of several matches, which leaves the search open and the flag at 0.
  ASSERT_EQ(all("*.*", 1).size(), 1u);
  EXPECT_EQ(next_match_new_search, 0);
  next_match_new_search = 1;
  EXPECT_EQ(all("*.doc"), (std::vector<Match>{{"C.DOC", "C.DOC", 1}}));
  // Without the flag an abandoned search would go on with its own entries.
  ASSERT_EQ(all("*.txt", 1).size(), 1u);
  // With the flag at 0 the new pattern is not used: the open "*.txt" search had two matches, one
  // is already taken, and the one left over comes back.
  std::vector<Match> rest = all("whatever");
  EXPECT_EQ(rest.size(), 1u);
}

}  // namespace
