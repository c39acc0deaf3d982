/*
 * Runs typed lines through the command loop and judges them by the screen, the options, the files
 * on a temporary drive and whether the program was to end. The command m serves as a probe: it
 * prints "This function disabled" each time it runs, so counting that text tells which words were
 * run, taken as arguments or dropped. The first fixture needs no disk, and the second adds drives
 * A and D. Some tests go on into terminal mode, where scripted keys have to bring them out again,
 * and two run the whole program through kiv_main.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/terminal/capture.h"
#include "platform/dos.h"
#include "tests/kiv/xmodem/xmodem_peer.h"
#include "tests/support/scripted.h"

namespace {

// Holds just the scripted line and default options. The run() helper clears the screen first, so
// what it returns belongs to that one line, although option settings carry over from one call to
// the next.
class CommandLoop : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  void SetUp() override {
    s = &install_scripted();
    set_option_defaults();
  }
  void TearDown() override { uninstall_scripted(); }

  // Runs a line; returns what the screen got.
  std::string run(const std::string& line, int* ended = nullptr, int* code = nullptr) {
    s->screen.clear();
    // A value no test expects, so a line that ends without setting a code cannot pass for one that
    // ended with 0.
    int exit_code = -99;
    int r = run_typed_line(line.c_str(), &exit_code);
    if (ended) *ended = r;
    if (code) *code = exit_code;
    return s->screen;
  }

  // Moves on by one character after each hit, so it would also count overlapping matches.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(CommandLoop, FailuresPrintTypeHelpWithoutALineEnd) {
  for (const char* line : {"call", "zzz", "ren a b", "kx", "ix", "ux", "lx", "cx", "pq", "s", "sx foo", "aeu"}) {
    std::string screen = run(line);
    if (std::string(line) == "s") {
      EXPECT_EQ(screen.find("Type HELP"), std::string::npos) << line;  // s alone is the status
      continue;
    }
    // The whole screen is compared, so a line end or any message besides the hint would fail too.
    EXPECT_EQ(screen, "Type HELP") << line;
  }
}

TEST_F(CommandLoop, EmptyLinePromptsAgainWithoutAMessage) {
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("   \t "), "");
}

TEST_F(CommandLoop, AFailureDropsTheRestOfTheLine) {
  // Both the m behind the space and the one behind the ';' are dropped: a failure gives up the
  // line, not just its own command.
  std::string screen = run("zz m;m");
  EXPECT_EQ(screen, "Type HELP");
}

TEST_F(CommandLoop, SemicolonCutsBeforeBackslash) {
  // With a ';' present only the ';' cuts: "m\zz" is one word, the m command.
  EXPECT_EQ(count(run("m\\zz;m"), "This function disabled\n"), 2);
  // Without ';' the backslash cuts.
  EXPECT_EQ(count(run("m\\m\\m"), "This function disabled\n"), 3);
  EXPECT_EQ(count(run("m m;m m"), "This function disabled\n"), 4);
}

// The limits are 19 words and 133 characters. A line beyond them is refused before its first word
// runs, so twenty m's print nothing but the hint.
TEST_F(CommandLoop, TooManyWordsOrTooLongALineIsRefused) {
  std::string nineteen, twenty;
  for (int i = 0; i < 19; i++) nineteen += "m ";
  twenty = nineteen + "m";
  EXPECT_EQ(count(run(nineteen), "This function disabled\n"), 19);
  EXPECT_EQ(run(twenty), "Type HELP");
  EXPECT_EQ(run(std::string(133, 'x')), "");  // x with a tail is ignored
  EXPECT_EQ(run(std::string(134, 'x')), "Type HELP");
}

TEST_F(CommandLoop, XEndsTheProgramAndXWithATailIsIgnored) {
  int ended = 0, code = -1;
  run("xyz", &ended, &code);
  EXPECT_EQ(ended, 0);
  run("x", &ended, &code);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(code, 0);
  run("m x m", &ended, &code);  // nothing runs after x
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(count(s->screen, "This function disabled"), 1);
}

TEST_F(CommandLoop, OHangsUpAndOffEnds) {
  int ended = 0, code = -1;
  std::string screen = run("o", &ended, &code);
  EXPECT_EQ(ended, 0);
  // "On Hook" is written on the status line, and the loop goes on; only "off" asks for the program
  // to end.
  EXPECT_NE(screen.find("\033y1\033x9\033vOn Hook"), std::string::npos);
  run("off", &ended, &code);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(code, 0);
}

TEST_F(CommandLoop, PerCommandOptionsLastOneWord) {
  // The option is still set after a line that ends with it. It is cleared when a further word
  // follows, as the m does in the next line.
  run("ea");
  EXPECT_EQ(options.auto_lf, 0xFF);
  run("ea m");
  EXPECT_EQ(options.auto_lf, 0);
  run("ex m");  // per-call options stay
  EXPECT_EQ(options.exit_after_send, 0xFF);
}

TEST_F(CommandLoop, ParameterWords) {
  run("pw0 pe27");
  EXPECT_EQ(options.pace_every, 0);
  EXPECT_EQ(options.escape_char, 27);
}

TEST_F(CommandLoop, WordsAreLowerCasedBeforeDispatch) {
  EXPECT_EQ(count(run("M"), "This function disabled"), 1);
  int ended = 0;
  run("X", &ended);
  EXPECT_EQ(ended, 1);
}

}  // namespace

namespace {

// The drive is a member, so it exists before SetUp and outlives TearDown, which uninstalls the
// scripted line.
class CommandLoopOnDisk : public CommandLoop {
 protected:
  TempDrive drive;
  std::string d_path;
  void SetUp() override {
    CommandLoop::SetUp();
    init();
    d_path = drive.path + "/d";
    mkdir(d_path.c_str(), 0755);
    // Drives count from 0 for A, so 3 is D. It is a subdirectory of A's own directory, and
    // delta.txt is found only after changing to D.
    dos_map_drive(3, d_path.c_str());
    drive.write("alpha.txt", "a");
    std::ofstream(d_path + "/delta.txt") << "d";
  }
};

TEST_F(CommandLoopOnDisk, ADiskWordIsTheWholeCommand) {
  // "d:dir" is one word: the disk changes and the rest of the word is ignored. With a space, dir
  // is a command of its own and lists the new disk.
  std::string screen = run("d:dir");
  EXPECT_EQ(current_disk, 3);
  EXPECT_EQ(screen.find("DELTA"), std::string::npos) << screen;  // nothing listed
  run("a:");
  EXPECT_EQ(current_disk, 0);
  screen = run("d: dir");
  EXPECT_EQ(current_disk, 3);
  EXPECT_NE(screen.find("DELTA"), std::string::npos) << screen;
}

TEST_F(CommandLoopOnDisk, ARefusedDiskDoesNotStopTheLine) {
  // The refusal prints its message but does not count as a failed command, so the m still runs and
  // the current disk stays as it was.
  std::string screen = run("g: m");
  EXPECT_NE(screen.find("Disk G Illegal\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("This function disabled"), std::string::npos);
  EXPECT_EQ(current_disk, 0);
}

TEST_F(CommandLoopOnDisk, DirTakesTheFollowingWordsAndTheRestRunsLater) {
  std::string screen = run("dir alpha.txt;m");
  EXPECT_NE(screen.find("ALPHA"), std::string::npos) << screen;
  EXPECT_NE(screen.find("This function disabled"), std::string::npos);
}

TEST_F(CommandLoopOnDisk, TAndAWordOpenACaptureFileNamedByIt) {
  // The key has to be waiting before the line runs, as t goes straight into terminal mode.
  s->keys = "\033L";  // INSLINE leaves terminal mode at once
  run("t dir");
  EXPECT_TRUE(drive.exists("dir"));
  run("close");
  // No text arrived, so the closed file holds only the ^Z end mark.
  EXPECT_EQ(drive.read("dir"), "\x1a");
}

}  // namespace

namespace {

TEST_F(CommandLoopOnDisk, ExitAtThePromptWritesOutTheCaptureFirst) {
  s->remote = "hello";
  s->on_wait = [](Scripted& sc, long) {
    if (sc.remote.empty() && sc.keys.empty()) sc.keys = "\033L";
  };
  // The option o ends the program when the prompt is reached. By then "hello" may still sit in the
  // capture buffer, so leaving has to write it out and add the ^Z.
  EXPECT_EQ(kiv_main("eo t cap"), 0);
  EXPECT_EQ(drive.read("cap"), "hello\x1a");
}

}  // namespace

namespace {

// After terminal mode the prompt's 25th line shows the open capture file,
// or nothing: never the state terminal mode left there.
TEST_F(CommandLoopOnDisk, ThePromptRedrawsTheStatusLineTerminalModeLeft) {
  // Both strings end with the prompt itself. In the second, the 8 and the space after ESC Y are a
  // cursor position offset by 20h: row 24 and column 0, which is the 25th line.
  struct Case {
    const char* tail;
    std::string before_prompt;
  } cases[] = {
      {"t", "\033y1\033x9\033v>>>a:"},
      {"t cap", "\033x1\033j\033Y8 Receiving cap\033K\033k>>>a:"},
  };
  for (const Case& c : cases) {
    s = &install_scripted();
    set_option_defaults();
    s->remote = "hello";
    bool left = false;
    // The queues run dry twice: first in terminal mode, where ESC L leaves it, and then at the
    // prompt, where x ends the program. The flag tells the two apart.
    s->on_wait = [&left](Scripted& sc, long) {
      if (sc.remote.empty() && sc.keys.empty()) {
        sc.keys = left ? "x\r" : "\033L";
        left = true;
      }
    };
    EXPECT_EQ(kiv_main(c.tail), 0);
    // Starts from the last "Term " field terminal mode drew, so that only what was written between
    // it and the next prompt is judged.
    size_t field = s->screen.rfind("Term ");
    size_t prompt = s->screen.find(">>>a:", field);
    ASSERT_NE(prompt, std::string::npos) << c.tail;
    std::string between = s->screen.substr(field, prompt + 5 - field);
    EXPECT_EQ(between.substr(between.size() - c.before_prompt.size()), c.before_prompt) << c.tail;
  }
}

}  // namespace

namespace {

// Option c writes out and closes the capture file and keeps the command
// loop: no terminal mode.
TEST_F(CommandLoopOnDisk, OptionCClosesTheCaptureAndStaysAtTheCommandLoop) {
  ASSERT_EQ(allocate_capture(), 0);
  s->keys = "\033L";
  run("t cap");
  // The bytes go straight into the capture buffer, as if they had been received. The line feed is
  // stored in the file as CR LF.
  for (const char* p = "kept\n"; *p; p++) *capture.write_pos++ = static_cast<uint8_t>(*p);
  // These keys must still be there afterwards: terminal mode would have read them.
  s->keys = "zz";
  std::string screen = run("tc");
  EXPECT_EQ(screen.find("Term "), std::string::npos) << screen;
  EXPECT_EQ(s->keys, "zz");
  EXPECT_FALSE(transfer_files.receive_open);
  EXPECT_EQ(drive.read("cap"), "kept\r\n\x1a");
}

// r with no file word receives a batch: the names come from the sender.
TEST_F(CommandLoopOnDisk, RWithoutAFileWordReceivesABatch) {
  SenderPeer peer;
  peer.install(*s);
  // The pathname block supplies the file name, then come one data block and its EOT. The last
  // pathname block has an empty name, which ends the batch.
  peer.chunks = {xm_pathname("sent.txt"), "", xm_frame(1, xm_data(1), true), "\x04", "", xm_pathname("")};
  std::string screen = run("rc");
  EXPECT_NE(screen.find("Receiving in Batch Mode\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("File transfer(s) successful"), std::string::npos) << screen;
  EXPECT_EQ(drive.read("sent.txt"), xm_data(1));
}

}  // namespace

namespace {

// Each row of the command table: which word selects it, whether it fails,
// and how many of the words behind it it takes (an m behind the command
// runs when the command left it).
TEST_F(CommandLoopOnDisk, EachRowFailsAndTakesWordsAsItsCommandDoes) {
  // A failing row shows no m at all, since a failure drops the rest of the line. In the others 0
  // means the m was taken as an argument, or, after init, that the rest of the line was given up:
  // "init;m" runs none either. "m m" counts both words.
  struct Case {
    const char* line;
    bool fails;
    int m_runs;  // how many m commands ran
  } cases[] = {
      {"bye m", false, 1},
      {"byebye m", false, 1},
      {"br m", false, 1},
      {"b2400 m", false, 1},
      {"b2401 m", true, 0},
      {"bx m", true, 0},
      {"call", true, 0},
      {"closeall m", false, 1},
      {"cx m", true, 0},
      {"dir m", false, 0},
      {"dirr m", false, 0},
      {"dump a b m", false, 0},
      {"dx m", false, 1},
      {"dy m", true, 0},
      {"era nosuch m", false, 0},
      {"-ra nosuch m", false, 0},
      {"-a m", false, 1},
      {"e? m", true, 0},
      {"f", true, 0},
      {"fy up m", true, 0},
      {"init m", false, 0},
      {"init;m", false, 0},
      {"ix m", true, 0},
      {"h m", false, 1},
      {"? m", false, 1},
      {"kill m", false, 1},
      {"kx m", true, 0},
      {"lx m", true, 0},
      {"m m", false, 2},
      {"pw3 m", false, 1},
      {"px3 m", true, 0},
      {"p m", true, 0},
      {"rew m", false, 1},
      {"rx m", true, 0},
      {"sx m", true, 0},
      {"type alpha.txt", false, 0},
      {"ux m", true, 0},
      {"wc alpha.txt", false, 0},
      {"w m", false, 1},
      {"xy m", false, 1},
      {"zz m", true, 0},
      {"1 m", true, 0},
  };
  for (const Case& c : cases) {
    std::string screen = run(c.line);
    // The hint has no line end, so a failed line ends with exactly these nine characters. The
    // length test keeps the subtraction from wrapping on a short screen.
    bool failed = screen.size() >= 9 && screen.substr(screen.size() - 9) == "Type HELP";
    EXPECT_EQ(failed, c.fails) << c.line << ": " << screen;
    EXPECT_EQ(count(screen, "This function disabled\n"), c.m_runs) << c.line << ": " << screen;
  }
}

}  // namespace

namespace {

// Without ';' a '\' separates commands, except inside the words a command
// takes as file names or patterns, where it separates directories.
TEST_F(CommandLoopOnDisk, ABackslashInAFileWordIsAPathElsewhereItSeparatesCommands) {
  mkdir((drive.path + "/sub").c_str(), 0755);
  drive.write("sub/inner.txt", "inside\n");
  // "dump a\m" is cut and m runs, while "type sub/inner.txt\m" keeps the tail as part of the name
  // and fails. In "kill\m;m" the ';' is the only separator, so "kill\m" is one word and one m
  // runs.
  struct Case {
    const char* line;
    int m_runs;
    const char* shown;  // on the screen, or ""
    bool fails;
  } cases[] = {
      {"\\m", 1, "", false},
      {"m \\m", 2, "", false},
      {"dump a\\m", 1, "", false},
      {"dump a \\m", 1, "", false},
      {"kill\\m;m", 1, "", false},
      {"type sub\\inner.txt", 0, "inside", false},
      {"dir sub\\*.txt", 0, "A:INNER   .TXT", false},
      {"m\\dir sub\\*.txt", 1, "A:INNER   .TXT", false},
      {"m;type sub\\inner.txt", 1, "inside", false},
      {"type sub/inner.txt\\m", 0, "'sub/inner.txt\\m' NOT FOUND", true},
  };
  for (const Case& c : cases) {
    std::string screen = run(c.line);
    EXPECT_EQ(count(screen, "This function disabled\n"), c.m_runs) << c.line << ": " << screen;
    // An empty text is found at position 0 in any screen, so rows with "" pass this check.
    EXPECT_NE(screen.find(c.shown), std::string::npos) << c.line << ": " << screen;
    EXPECT_EQ(screen.find("Type HELP") != std::string::npos, c.fails) << c.line << ": " << screen;
  }
}

}  // namespace
