// Start-up, the environment, the help page, the hang-up and the shell.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "tests/ombrel/ombrel_fixture.h"

namespace {

// Exercises start_up(), show_help(), env_lookup(), dos_shell() and the hang-up key against
// scripted keys and a scratch drive. The program reaches the DOS version, the environment and the
// pixel output through function pointers, which the tests repoint and TearDown puts back. Tests
// that run start_up() to its end first call free_capture_store(), because start_up() sets up the
// capture and phone book areas itself. Pauses appear on the screen as runs of NULs, which shown()
// leaves out, so tests that measure a pause look at s->screen.
const std::string E = "\x1b";

// Kept with plain \n and passed through dos_text() where it is compared. The help, hang-up and
// start-up tests share it, so a change to the page's wording shows in all three.
const char HELP_PAGE[] =
    "\t\t\tombrel       Version     2.8 \n"
    "\n\tHELP\tReturn to this menu\n"
    "\tINSLINE\ttemporary exit to Z-Dos \n"
    "\tHOME\tClear screen and home cursor\n"
    "\tI CHR\tfor file functions:  dir, delete, rename, type\n"
    "\tD CHR\tfor short help reminder  ON/OFF\n"
    "\tDELLINE\tExit to Z-Dos\t\t(Shift) BREAK\tSend Break\n"
    "\n\tF0\tHangup Autodialer\n"
    "\tF1\tDial Phone From Directory\n"
    "\tF2\tChange Configuration -- Baud, Phonebook, Chat, Echo, Color\n"
    "\tF3\tTurn Printer  ON / OFF\n\n"
    "  Download (Receive text from another computer) :\n"
    "\t\tF4\tCapture Buffer  OPEN / CLOSE\n"
    "\t(Shift) F4\tBlock Mode Download\n\n"
    "\tF5\tUpload (Send text to another computer)\n\n"
    "  Verified Transfer :\n"
    "\tF6\tReceive a File using XMODEM\t   (Shift) F6 Rcv. using KERMIT\n"
    "\tF7\tSend a File using XMODEM\t   (Shift) F7 Send using KERMIT\n";

// Pixels plot_pixel reported, in order.
std::vector<std::pair<int, int>> plotted;
// Pixels drawn in colour 0 are skipped, but repeated ones are kept, so the size of the list counts
// calls rather than distinct pixels.
void record_pixel(int x, int y, int colour) {
  if (colour) plotted.emplace_back(x, y);
}

// The pointers are restored in TearDown whether or not a test changed them, so a test can repoint
// one without undoing it. The pixel list is a global that outlives the fixture and has to be
// emptied for each test.
class Startup : public OmbrelTest {
 protected:
  PixelEntry saved_pixel = nullptr;
  void SetUp() override {
    OmbrelTest::SetUp();
    saved_pixel = pixel_entry;
    pixel_entry = record_pixel;
    plotted.clear();
  }
  void TearDown() override {
    pixel_entry = saved_pixel;
    dos_version_entry = dos_version;
    environment_entry = dos_environment;
    OmbrelTest::TearDown();
  }
};

char fake_environment[256];
const char* fake_env() { return fake_environment; }
// The block may hold NULs between its entries, hence a std::string with an explicit length. copy()
// adds no terminator; the zeros already in the buffer end the block, provided it is shorter than
// 256 bytes.
void set_environment(const std::string& block) {
  memset(fake_environment, 0, sizeof fake_environment);
  block.copy(fake_environment, std::min(block.size(), sizeof fake_environment));
  environment_entry = fake_env;
}

TEST_F(Startup, HelpPageIsExactAndFramed) {
  show_help();
  EXPECT_EQ(s->screen, E + "E" + dos_text(HELP_PAGE));
  // The outline of (1, 9) .. (638, 73) without the corner (638, 73).
  EXPECT_EQ(plotted.size(), 2u * 637 + 2u * 64);
  // The 1402 calls are two rows of 637 and two columns of 64. Edges that stop one pixel short of
  // their far end share (1, 9) and miss (638, 73), which these four checks pin down.
  EXPECT_NE(std::find(plotted.begin(), plotted.end(), std::make_pair(1, 9)), plotted.end());
  EXPECT_NE(std::find(plotted.begin(), plotted.end(), std::make_pair(637, 73)), plotted.end());
  EXPECT_NE(std::find(plotted.begin(), plotted.end(), std::make_pair(638, 72)), plotted.end());
  EXPECT_EQ(std::find(plotted.begin(), plotted.end(), std::make_pair(638, 73)), plotted.end());
  // All three planes carry it.
  unsigned offset = 1 * 2048 + 0 * 128 + 0;  // row 1, scan line 0
  // Pixel (1, 9) is the second from the left in its byte, so its mask is 0x80 >> 1 = 0x40.
  for (int plane = 0; plane < 3; plane++) EXPECT_TRUE(video_planes[plane][offset] & 0x40) << plane;
}

// The differences between the counts are the pauses: 500 NULs after most bytes, but 6500 between
// the third + and the A, since a modem takes +++ as an escape only if silence follows. The CR is
// followed by 1500, which brings 9000 to 10500.
TEST_F(Startup, HangUpBytesPausesAndHelpPage) {
  // NULs written before each byte the modem gets.
  std::vector<int> pauses;
  s->on_send = [&](Scripted& sc, uint8_t b) {
    pauses.push_back(count(sc.screen, std::string(1, '\0')));
    if (b == '\r') sc.remote = "OK\r\n";  // discarded, never shown
  };
  s->keys = E + "J";
  run_passes();
  EXPECT_EQ(s->sent, "+++ATH\r");
  EXPECT_EQ(pauses, (std::vector<int>{0, 500, 1000, 7500, 8000, 8500, 9000}));
  EXPECT_EQ(count(s->screen, std::string(1, '\0')), 10500);
  EXPECT_EQ(s->flushes, 1);
  std::string screen = shown();
  EXPECT_EQ(screen, E + "E" + "\t\t***********  HANGING  UP  *************" + E + "E" + dos_text(HELP_PAGE));
}

// The result is the index just behind the key: in the first case 16 bytes precede PBK= and 4 more
// make 20. The key is matched anywhere, even inside MYPBK=, but it has to end within the first 200
// bytes.
TEST_F(Startup, EnvLookup) {
  struct Case {
    const char* what;
    std::string copy;
    const char* key;
    int result;
  } cases[] = {
      {"first", std::string("COMSPEC=/bin/sh\0PBK=x", 21), "PBK=", 20},
      {"inside another name", std::string("MYPBK=book", 10), "PBK=", 6},
      {"missing", std::string("PATH=/bin", 9), "COMSPEC=", -1},
      {"ending at the last byte", std::string(196, 'x') + "PBK=", "PBK=", 200},
      {"straddling the end", std::string(197, 'x') + "PBK=", "PBK=", -1},
  };
  for (const Case& c : cases) {
    char copy[256] = {};
    // The array is longer than the 200 bytes searched, so in the last case the whole key is
    // present and the limit alone makes the lookup fail.
    memcpy(copy, c.copy.data(), c.copy.size());
    EXPECT_EQ(env_lookup(copy, c.key), c.result) << c.what;
  }
}

TEST_F(Startup, EnvironmentFillsShellAndPhoneBook) {
  set_environment(std::string("MYPBK=my.bk\0COMSPEC=/bin/true\0", 30));
  free_capture_store();
  start_up();
  EXPECT_STREQ(term_config.phone_book_name, "my.bk");
  EXPECT_STREQ(term_state.shell_path, "/bin/true");
  EXPECT_EQ(shown().find("COMSPEC"), std::string::npos);
  // The serial settings: the rate left alone, no parity, then byte 5.
  EXPECT_EQ(s->config[AUX_RATE], 11);
  EXPECT_EQ(s->config[AUX_FORMAT], 0x4C);
  // Screen set-up then the help page.
  EXPECT_EQ(shown().substr(0, 10), E + "x?" + E + "m70" + E + "y1");
  EXPECT_NE(shown().find(dos_text(HELP_PAGE)), std::string::npos);
  ASSERT_NE(capture_store.capture_area, nullptr);
  // The phone book area starts right where the capture area ends, so a capture write past
  // CAPTURE_AREA_SIZE would land in the book.
  EXPECT_EQ(capture_store.book_area, capture_store.capture_area + CAPTURE_AREA_SIZE);
}

TEST_F(Startup, TemporaryFileOfAnEarlierSessionIsReported) {
  drive->write("ombcapt.tmp", "kept");
  free_capture_store();
  start_up();
  EXPECT_NE(shown().find("ombcapt.tmp holds text captured earlier"), std::string::npos);
  EXPECT_EQ(drive->read("ombcapt.tmp"), "kept");
}

// The value starts at 190 + 4 = 194, which leaves 6 of the 200 bytes: "abcdef".
TEST_F(Startup, ValuesEndAtTheCopysEnd) {
  set_environment(std::string(190, 'x') + "PBK=abcdefghijkl");
  free_capture_store();
  start_up();
  EXPECT_STREQ(term_config.phone_book_name, "abcdef");
}

// Start-up goes on without a shell. The path then holds the bare key "COMSPEC=", which is why the
// later failure message names it.
TEST_F(Startup, MissingComspecIsReportedAndTheShellFailsLater) {
  set_environment(std::string("PATH=/bin\0", 10));
  free_capture_store();
  start_up();
  EXPECT_NE(s->screen.find(dos_text("Cant find COMSPEC!\n") + std::string(1000, '\0')), std::string::npos);
  EXPECT_STREQ(term_state.shell_path, "COMSPEC=");
  s->screen.clear();
  capture_store.capture_on = 1;
  dos_shell();
  EXPECT_EQ(shown(), dos_text("\nGoing to DOS, type \"exit\" when done\n\n") + E + "y1" +
                         dos_text("\n\nCant locate COMSPEC= !\n\n") + E + "x?" + E + "m70" + E + "x?" + E + "m70" + E +
                         "y1" + dos_text("\n(Back in Terminal Mode)\n"));
  // The capture buffer works afterwards.
  capture_store.capture_on = 1;
  s->remote = "after";
  run_passes();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(capture_store.capture_area), capture_store.capture_count), "after");
}

TEST_F(Startup, ShellRunsALongPathAndComesBack) {
  // Longer than 44 characters: taken whole.
  std::string dir = drive->path + "/a-long-shell-directory-name";
  ASSERT_EQ(system(("mkdir -p " + dir + " && printf '#!/bin/sh\\necho ran > ran.txt\\n' > " + dir + "/sh && chmod +x " +
                    dir + "/sh")
                       .c_str()),
            0);
  std::string path = dir + "/sh";
  ASSERT_GT(path.size(), 44u);
  // strcpy() checks nothing, and a path as long as the array would leave no room for its NUL.
  ASSERT_LT(path.size(), sizeof term_state.shell_path);
  strcpy(term_state.shell_path, path.c_str());
  term_state.book_loaded = 1;
  term_state.labels_on = 1;
  term_config.colour = 1;
  dos_shell();
  EXPECT_TRUE(drive->exists("ran.txt"));
  EXPECT_EQ(term_state.book_loaded, 0);
  EXPECT_EQ(shown().find("Cant locate"), std::string::npos);
  // Back: the labels and the colour again.
  std::string tail = shown().substr(shown().find(E + "y1") + 3);
  // The tail starts behind the ESC y1 written before the shell runs. With no error message in
  // between, the screen set-up comes first: 3 + 4 = 7 bytes.
  EXPECT_EQ(tail.substr(0, 7), E + "x?" + E + "m70");
  EXPECT_NE(tail.find(E + "x1"), std::string::npos);
  EXPECT_NE(tail.find(E + "m71"), std::string::npos);
}

TEST_F(Startup, ShellAsksAboutCapturedTextFirst) {
  strcpy(term_state.shell_path, "/bin/true");
  capture_byte('x');
  s->keys = "\r";
  dos_shell();
  EXPECT_NE(shown().find("Capture Buffer Has Unsaved Data"), std::string::npos);
  EXPECT_EQ(capture_store.capture_count, 0);
}

// The directory named ombcapt.tmp makes the save fail, and the empty answer after it gives up.
// dos_shell() then returns before its own message, with the captured byte still in place.
TEST_F(Startup, NoShellWhileTextThatCannotBeSavedHoldsTheMemory) {
  std::filesystem::create_directory(drive->path + "/ombcapt.tmp");
  strcpy(term_state.shell_path, "/bin/true");
  capture_byte('x');
  s->keys = "name.txt\r\r";
  dos_shell();
  EXPECT_EQ(shown().find("Going to DOS"), std::string::npos);
  ASSERT_NE(capture_store.capture_area, nullptr);
  EXPECT_EQ(capture_store.capture_count, 1);
  EXPECT_EQ(capture_store.capture_area[0], 'x');
}

// The major number is in the low byte and the minor in the high one: 0x01 is 1, 0x0B is 11.
unsigned old_dos() { return 0x0B01; }  // 1.11
void to_stderr(uint8_t b) {
  ssize_t n = write(2, &b, 1);
  (void)n;
}

// EXPECT_EXIT runs start_up() in a child process and compares what that child writes to stderr, so
// console output is sent there. Eq matches the whole text, so anything printed besides the message
// fails the test.
TEST_F(Startup, OldDosGetsOnlyTheMessage) {
  dos_version_entry = old_dos;
  device_vectors.con_out = to_stderr;
  EXPECT_EXIT(start_up(), testing::ExitedWithCode(1), testing::Eq("\r\n Requires DOS 2.xx \a\r\n"));
}

}  // namespace
