// The transmit step, the answerback, the echo upload and the command f,
// against a scripted host.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/terminal.h"
#include "kiv/terminal/upload.h"
#include "tests/support/scripted.h"

namespace {

// Backs the capture buffer in these tests: SetUp() points capture.area at it, so nothing is
// allocated. It is static and outlives each fixture object.
uint8_t ring[4096];
// Built from a pointer and a size, so the length is that of the array itself and no terminating
// NUL is looked for.
const std::string ANSWERBACK(reinterpret_cast<const char*>(answerback_text), sizeof answerback_text);
// The LL suffix matters: 3600 * 1000000 is 3.6e9, more than a 32-bit int can hold.
constexpr long long GIVE_UP_US = 3600LL * 1000000;  // an hour of counted time

// Fixture for the upload tests. Table tests call SetUp() and TearDown() by hand around each case,
// so both have to work when they run several times within one test.
class Upload : public ::testing::Test {
 protected:
  TempDrive drive;
  Scripted* s = nullptr;
  // Set by the on_wait hook from SetUp() and checked in run_terminal(). A test that installs its
  // own on_wait loses this guard and must make sure that terminal mode ends some other way.
  bool gave_up = false;

  // A test may call this again without TearDown(), so a file left open is closed first. The
  // pointer s must be taken again, because install_scripted() hands out the script for the new
  // case.
  void SetUp() override {
    close_transmit_file();
    s = &install_scripted();
    gave_up = false;
    set_option_defaults();
    clear_command_options();
    capture.area = ring;
    capture.area_size = sizeof ring;
    capture.buf_start = ring;
    capture.buf_end = ring + sizeof ring;
    // Besides the buffer positions this drops a star line left over from an earlier case, as
    // KillDropsTheStarTextButNotTheFile shows.
    reset_capture();
    term = TerminalState{};
    reset_pacing();
    // A terminal mode that never ends is left with INSLINE, and the test fails.
    s->on_wait = [this](Scripted& sc, long) {
      // The key is queued when no other is waiting, so a test's own keys are used up first and the
      // ESC L is not piled up on later waits.
      if (sc.waited_us > GIVE_UP_US && sc.keys.empty()) {
        gave_up = true;
        sc.keys = "\x1bL";
      }
    };
  }
  void TearDown() override {
    close_transmit_file();
    uninstall_scripted();
  }

  void open_file(const std::string& bytes) {
    drive.write("UP.TXT", bytes);
    char name[] = "UP.TXT";
    // ASSERT_EQ returns from this helper alone, not from the calling test. The screen is cleared
    // afterwards so that later searches see output of the upload and not of the opening.
    ASSERT_EQ(open_transmit_file(name), 0);
    s->screen.clear();
  }

  // Terminal mode until the transmit step leaves it.
  std::string run_terminal() {
    // Makes terminal mode end once the text has gone out. Without it the run would go on until the
    // hour guard types its key.
    options.exit_after_send = 0xFF;
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(terminal_mode(), 0);
    EXPECT_FALSE(gave_up) << "terminal mode did not end";
    return s->sent;
  }

  // Transmit steps with idle passes between them, until it leaves or
  // nothing has been sent for a long while.
  std::string run_steps() {
    // Counts idle steps in a row; a step that sends sets it back to 0. The limit is what ends a
    // run that is held up, for example when the file has cleared options.go.
    for (int quiet = 0; quiet < 100000;) {
      int r = transmit_step();
      if (r < 0) break;
      if (r == 0) {
        quiet++;
        // Does by hand what an idle pass does: counts the pass, ends the echo wait at exactly
        // pause_limit quiet passes and lets pacing_idle() count down the pacing wait.
        term.idle_count++;
        if (term.idle_count == options.pause_limit) term.waiting_echo = 0;
        pacing_idle();
      } else {
        quiet = 0;
      }
    }
    // This is the whole text since the script was installed, not just the part sent by this call,
    // so tests that call it repeatedly compare a growing string.
    return s->sent;
  }
};

struct ModeCase {
  uint8_t mode;
  const char* crlf_file;  // what "a\r\nb\r\n" becomes on the line
  const char* lf_file;    // what "a\nb\n" becomes
  const char* star_line;  // what the '*' line "hi" becomes
};

// The modes differ in what they do with a CR LF pair and with the end of a star line. A bare LF in
// a file passes unchanged in the six modes listed, and 0x80 gives the same line ends as 0.
const ModeCase MODE_CASES[] = {
    {0, "a\r\nb\r\n", "a\nb\n", "hi\r\n"}, {1, "a\rb\r", "a\nb\n", "hi\r"}, {2, "a\nb\n", "a\nb\n", "hi\n"},
    {3, "a\rb\r", "a\nb\n", "hi\r"},       {4, "a\rb\r", "a\nb\n", "hi\r"}, {0x80, "a\r\nb\r\n", "a\nb\n", "hi\r\n"},
};

TEST_F(Upload, SendModesShapeLineEndsOfFilesAndStarLines) {
  for (const ModeCase& c : MODE_CASES) {
    for (int which = 0; which < 3; which++) {
      SetUp();
      options.send_mode = c.mode;
      std::string expected;
      if (which == 2) {
        set_transmit_line("hi");
        expected = c.star_line;
      } else {
        open_file(which == 0 ? "a\r\nb\r\n" : "a\nb\n");
        expected = which == 0 ? c.crlf_file : c.lf_file;
      }
      EXPECT_EQ(run_terminal(), expected) << "mode " << int(c.mode) << " case " << which;
      EXPECT_EQ(transfer_files.transmit_open, 0);
      // The framework runs TearDown() once more after the last case, so closing the file and
      // removing the script must also work when there is nothing left to close or remove.
      TearDown();
    }
  }
}

TEST_F(Upload, AByteAfterACrIsKeptForTheNextSend) {
  for (uint8_t mode : {1, 3}) {
    SetUp();
    options.send_mode = mode;
    // The byte after a CR is read to see whether it is an LF. Here b follows the first CR and is
    // kept, the third CR follows the second and is kept, and the LF after it is dropped, which
    // gives a CR b CR CR c CR.
    open_file("a\rb\r\r\nc\r");
    EXPECT_EQ(run_steps(), "a\rb\r\rc\r") << int(mode);
    TearDown();
  }
}

TEST_F(Upload, CtrlZEndsATextFileUnlessBinary) {
  struct {
    uint8_t mode;
    const char* sent;
  } cases[] = {{0, "ab"},
               {2, "ab"},
               {0x80,
                "ab\x1a"
                "cd"}};
  for (auto& c : cases) {
    SetUp();
    options.send_mode = c.mode;
    // The literal is split because a hex escape takes in as many hex digits as follow: c and d
    // would become part of \x1a.
    open_file(
        "ab\x1a"
        "cd");
    EXPECT_EQ(run_steps(), c.sent) << int(c.mode);
    EXPECT_EQ(transfer_files.transmit_open, 0);
    TearDown();
  }
}

TEST_F(Upload, FileEndWithoutExitAfterSendStaysInTerminalModeAndClosesTheFile) {
  open_file("ab");
  options.exit_after_send = 0;
  EXPECT_EQ(transmit_step(), 1);
  EXPECT_EQ(transmit_step(), 1);
  // Cleared just before the step that meets the end of the file, so the status text found below
  // must come from that step.
  s->screen.clear();
  EXPECT_EQ(transmit_step(), 0);
  EXPECT_EQ(transfer_files.transmit_open, 0);
  EXPECT_NE(s->screen.find("Term Function"), std::string::npos);  // status rewritten
  // With the file closed and no star text there is nothing to send; the step reports idle, not a
  // wish to leave.
  EXPECT_EQ(transmit_step(), 0);
}

TEST_F(Upload, PacingAfterEveryByteWaitsPaceLoopsIdlePasses) {
  options.pacing_on = 0xFF;
  options.pace_every = 1;
  options.pace_loops = 5;
  open_file("abc");
  for (char expected : std::string("abc")) {
    EXPECT_EQ(transmit_step(), 1);
    EXPECT_EQ(s->sent.back(), expected);
    // One pass is a refused step followed by pacing_idle(). After five of them the wait has run
    // out, and the next turn of the outer loop must send at once.
    for (int pass = 0; pass < 5; pass++) {
      EXPECT_EQ(transmit_step(), 0) << "pass " << pass;
      pacing_idle();
    }
  }
  EXPECT_EQ(s->sent, "abc");
}

TEST_F(Upload, PacingAfterEveryTenthByteWaitsForAQuietHost) {
  options.pacing_on = 0xFF;
  options.pace_every = 10;
  // 25 bytes for 20 sends, so the end of the file is not reached while the pauses are checked.
  open_file(std::string(25, 'x'));
  for (int i = 1; i <= 20; i++) {
    // A value other than 0, so that the reset to 0 after bytes 10 and 20 can be seen.
    term.idle_count = 99;
    EXPECT_EQ(transmit_step(), 1);
    EXPECT_EQ(term.waiting_echo, i % 10 == 0 ? 1 : 0) << i;
    if (i % 10 == 0) {
      EXPECT_EQ(term.idle_count, 0);
      EXPECT_EQ(transmit_step(), 0);
      term.waiting_echo = 0;  // what pause_limit quiet passes do
    }
  }
}

TEST_F(Upload, PacingWaitsShowInCountedTimeThroughTerminalMode) {
  options.pacing_on = 0xFF;
  options.pace_every = 1;
  options.pace_loops = 400;
  std::vector<long long> at;
  s->on_send = [&](Scripted& sc, uint8_t) { at.push_back(sc.waited_us); };
  open_file("abc");
  EXPECT_EQ(run_terminal(), "abc");
  ASSERT_EQ(at.size(), 3u);
  // Compares neighbouring send times: a to b and b to c must each be at least 400 passes apart.
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 400 * PASS_US);
}

TEST_F(Upload, WaitForPromptResumesOnGoCharOrAfterTheHostIsQuiet) {
  const long quiet = 7500 * PASS_US;
  for (bool prompt : {true, false}) {
    SetUp();
    options.send_mode = SEND_WAIT_FOR_PROMPT;
    options.go_char = '>';
    long long cr_at = -1;
    s->on_send = [&](Scripted& sc, uint8_t b) {
      if (b == '\r') {
        cr_at = sc.waited_us;
        if (prompt) sc.remote += "ok\r\n>";
      }
    };
    set_transmit_line("ls");
    EXPECT_EQ(run_terminal(), "ls\r");
    // The CR is the last byte of the star line, so this measures how long terminal mode stays on
    // after it. Even leaving has to wait for the prompt or for the quiet time.
    long long waited = s->waited_us - cr_at;
    if (prompt)
      EXPECT_LT(waited, quiet);
    else
      EXPECT_GE(waited, quiet);
    TearDown();
  }
}

TEST_F(Upload, CrWaitForNlSendsTheNextLineOnlyAfterTheHostIsQuiet) {
  options.send_mode = SEND_CR_WAIT_FOR_NL;
  std::vector<long long> at;
  int echoes = 0;
  s->on_send = [&](Scripted& sc, uint8_t b) {
    at.push_back(sc.waited_us);
    if (b == '\r') echoes = 2;
  };
  // Two echo bytes arrive half a second apart after each CR.
  s->on_wait = [&](Scripted& sc, long) {
    // This hook takes the place of the guard from SetUp(). It moves the counted time on itself, so
    // the two echoes arrive at about 0.5 s and 1 s after the CR.
    if (echoes > 0) {
      echoes--;
      sc.waited_us += 500000;
      sc.remote += "e";
    }
  };
  open_file("a\r\nb\r\n");
  EXPECT_EQ(run_terminal(), "a\rb\r");
  // The four sends are a, CR, b, CR, since the LFs are dropped. Entries 1 and 2 therefore enclose
  // the wait between the two lines.
  ASSERT_EQ(at.size(), 4u);
  // Each echo restarts the quiet count.
  EXPECT_GE(at[2] - at[1], 2 * 500000 + 7500 * PASS_US);
}

TEST_F(Upload, AnswerbackIsTwentyBytesNamingThisProgram) {
  ASSERT_EQ(ANSWERBACK.size(), 20u);
  // The 20 bytes are checked in three parts: 2 at the start, 15 of text from offset 2, and 3 from
  // offset 17.
  EXPECT_EQ(ANSWERBACK.substr(0, 2), "\x8d\n");
  EXPECT_EQ(ANSWERBACK.substr(17), "\x8d\n\x11");
  EXPECT_EQ(ANSWERBACK.substr(2, 15).find("kiv"), 0u);
}

TEST_F(Upload, AnswerbackReplacesTheTextAndIgnoresTheCrRules) {
  options.send_mode = SEND_CR_WAIT_FOR_NL;
  set_transmit_line("abc");
  transmit_step();
  // Both waits are raised by hand, so that answerback() is called in the middle of a pause.
  term.pacing_wait = 1;
  term.waiting_echo = 1;
  answerback();
  // The a went out before the answerback; the bc still to come is dropped, so the total is 1 + 20
  // = 21 bytes.
  EXPECT_EQ(run_steps().substr(1), ANSWERBACK);
  EXPECT_EQ(s->sent.size(), 21u);
}

TEST_F(Upload, EnqFromTheHostSendsTheAnswerbackOnlyWhenHostPaced) {
  for (bool paced : {true, false}) {
    SetUp();
    options.host_paced = paced ? 0xFF : 0;
    options.exit_after_send = 0xFF;  // a host-paced answerback does not end terminal mode
    s->remote = "\x05";
    bool left_by_key = false;
    // Replaces the guard from SetUp(), so this hook must supply the leaving key itself.
    s->on_wait = [&](Scripted& sc, long) {
      left_by_key = true;
      if (sc.keys.empty()) sc.keys = "\x1bL";
    };
    EXPECT_EQ(terminal_mode(), 0);
    EXPECT_TRUE(left_by_key);
    EXPECT_EQ(s->sent, paced ? ANSWERBACK : "") << paced;
    TearDown();
  }
}

TEST_F(Upload, HostPacedControlCodesInTheFileAct) {
  options.host_paced = 0xFF;
  open_file(
      "a\x06"
      "b\x05"
      "c\x13"
      "d\x1a"
      "e");
  // The answerback for the ACK goes out between a and b, and the file then carries on. The ENQ is
  // sent and clears options.go, so run_steps() returns here by its idle limit with the file still
  // open.
  run_steps();
  EXPECT_EQ(s->sent, "a" + ANSWERBACK + "b\x05");  // ENQ sent, then go is clear
  EXPECT_EQ(options.go, 0);
  options.go = 0xFF;
  run_steps();
  EXPECT_EQ(s->sent, "a" + ANSWERBACK +
                         "b\x05"
                         "c\x13");
  options.go = 0xFF;
  run_steps();
  EXPECT_EQ(s->sent, "a" + ANSWERBACK +
                         "b\x05"
                         "c\x13"
                         "d");  // the ^Z ends the text
  EXPECT_EQ(transfer_files.transmit_open, 0);
}

// A file byte that is acted on but not sent (ACK, a binary ^Z) must not
// leave terminal mode idling before the next byte goes out.
TEST_F(Upload, HostPacedBytesThatAreNotSentDoNotStallTheUpload) {
  struct {
    uint8_t mode;
    const char* file;
    std::string sent;
  } cases[] = {{0,
                "a\x06"
                "b",
                "a" + ANSWERBACK + "b"},
               {0x80,
                "a\x1a"
                "b",
                "ab"}};
  for (auto& c : cases) {
    SetUp();
    options.host_paced = 0xFF;
    options.send_mode = c.mode;
    std::vector<long long> at;
    s->on_send = [&](Scripted& sc, uint8_t) { at.push_back(sc.waited_us); };
    open_file(c.file);
    EXPECT_EQ(run_terminal(), c.sent) << int(c.mode);
    ASSERT_EQ(at.size(), c.sent.size());
    // Entry 1 is the first byte of the answerback in the first case and b in the second. Both come
    // right after the file byte that was not sent, so a stall there would show in this gap.
    EXPECT_LT(at[1] - at[0], 10 * PASS_US) << int(c.mode);
    TearDown();
  }
}

TEST_F(Upload, KillDropsTheStarTextButNotTheFile) {
  open_file("file");
  set_transmit_line("star");
  // The star text goes ahead of the open file. One byte of it is out when the rest is dropped, and
  // the file then starts at its first byte: s, then file.
  EXPECT_EQ(transmit_step(), 1);
  reset_capture();
  EXPECT_EQ(transmit_text.next, nullptr);
  EXPECT_EQ(transfer_files.transmit_open, 1);
  EXPECT_EQ(run_steps(), "sfile");
}

TEST_F(Upload, StarTextWaitsForGoUnlessHostPaced) {
  options.go = 0;
  set_transmit_line("x");
  EXPECT_EQ(transmit_step(), 0);
  // options.go is still 0 here. Host pacing lets the same star text out, whereas a host-paced file
  // waits for go.
  options.host_paced = 0xFF;
  EXPECT_EQ(transmit_step(), 1);
}

// The echo upload against hosts that answer each byte in their own way.
struct EchoCase {
  const char* name;
  const char* file;
  uint8_t mode;
  std::function<std::string(uint8_t)> host;  // the answer to one byte
  int result;
  const char* sent;
  // True where a ^Z ended the upload before the end of the file; reaching the end or failing on an
  // echo closes it.
  bool left_open;
};

std::string same(uint8_t b) { return std::string(1, static_cast<char>(b)); }

TEST_F(Upload, EchoUploadAgainstHosts) {
  // The ^Z rows show three treatments: mode 0 sends it and stops, mode 2 stops without sending it,
  // and 0x80 sends it as data and goes on. In the missing echo row x is sent, gets no answer and
  // nothing follows it.
  const EchoCase cases[] = {
      {"exact echo", "ab\r\ncd", 0, same, 0, "ab\r\ncd", false},
      {"tab expanded", "a\tb", 0, [](uint8_t b) { return b == '\t' ? std::string(7, ' ') : same(b); }, 0, "a\tb",
       false},
      {"noise before the echo", "ab", 0, [](uint8_t b) { return "?" + same(b); }, 0, "ab", false},
      {"missing echo", "abxcd", 0, [](uint8_t b) { return b == 'x' ? std::string() : same(b); }, -1, "abx", false},
      {"ctrl-z ends, file open",
       "ab\x1a"
       "cd",
       0, same, 0, "ab\x1a", true},
      {"ctrl-z in nl only",
       "ab\x1a"
       "cd",
       2, same, 0, "ab", true},
      {"binary sends ctrl-z",
       "a\x1a"
       "b",
       0x80, same, 0,
       "a\x1a"
       "b",
       false},
      {"cr only keeps lf local", "a\r\nb", 1, same, 0, "a\rb", false},
      {"nl only keeps cr local", "a\r\nb", 2, same, 0, "a\nb", false},
  };
  for (const EchoCase& c : cases) {
    SetUp();
    options.send_mode = c.mode;
    options.pace_loops = 3;
    s->on_send = [&](Scripted& sc, uint8_t b) { sc.remote += c.host(b); };
    open_file(c.file);
    EXPECT_EQ(echo_upload(), c.result) << c.name;
    EXPECT_EQ(s->sent, c.sent) << c.name;
    EXPECT_EQ(transfer_files.transmit_open, c.left_open ? 1 : 0) << c.name;
    TearDown();
  }
}

TEST_F(Upload, EchoUploadTabShowsOneSpaceAndAKeyAborts) {
  s->on_send = [](Scripted& sc, uint8_t b) { sc.remote += b == '\t' ? std::string("   ") : same(b); };
  open_file("a\tb");
  EXPECT_EQ(echo_upload(), 0);
  EXPECT_EQ(s->screen, "a b");

  // Starts afresh without TearDown(): SetUp() closes the file and installs a new script, so sent
  // and screen begin empty.
  SetUp();
  s->on_send = [](Scripted& sc, uint8_t b) { sc.remote += same(b); };
  open_file("abc");
  // The key is waiting before the upload starts, yet the first byte still goes out; the abort
  // comes before b.
  s->keys = "q";
  EXPECT_EQ(echo_upload(), -1);
  EXPECT_EQ(s->sent, "a");
  EXPECT_EQ(s->keys, "q");  // left for the command loop
  EXPECT_EQ(transfer_files.transmit_open, 0);
}

TEST_F(Upload, CommandFChoosesEchoHostPacedOrTerminalMode) {
  options.echo = 0xFF;
  options.pace_loops = 2;
  open_file("ab");  // no echo comes
  // The command returns 0 although the upload failed; the failure shows in the message on the
  // screen.
  EXPECT_EQ(upload_command(), 0);
  EXPECT_NE(s->screen.find("ABORTED BY ERROR"), std::string::npos);

  SetUp();
  options.echo = 0xFF;
  s->on_send = [](Scripted& sc, uint8_t b) { sc.remote += same(b); };
  open_file("ab");
  EXPECT_EQ(upload_command(), 0);
  EXPECT_NE(s->screen.find("successful"), std::string::npos);

  SetUp();
  options.host_paced = 0xFF;
  open_file("ab");
  EXPECT_EQ(upload_command(), 0);
  // The command just gets a host-paced upload ready: go is cleared, the file stays open and no
  // byte is sent until the host asks for it.
  EXPECT_EQ(options.go, 0);
  EXPECT_EQ(s->sent, "");
  EXPECT_EQ(transfer_files.transmit_open, 1);

  SetUp();
  options.squelch_mode = 0xFF;
  options.exit_after_send = 0xFF;
  open_file("ab");
  EXPECT_EQ(upload_command(), 0);
  // Squelch puts 12h before the text and 14h after it. The literal is split so that a and b are
  // not read as digits of the hex escape.
  EXPECT_EQ(s->sent,
            "\x12"
            "ab\x14");
}

TEST_F(Upload, HostPacedFileStartsWhenTheHostSendsXon) {
  options.host_paced = 0xFF;
  open_file("ab");
  upload_command();
  options.exit_after_send = 0xFF;
  // The XON is queued before terminal mode starts. It releases the file that upload_command() left
  // waiting, and the end of the file then ends terminal mode.
  s->remote = "\x11";
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(s->sent, "ab");
}

TEST_F(Upload, TypedLinesUploadAFileAndSendAStarLine) {
  drive.write("UP.TXT", "a\r\nb\r\n");
  int code = 0;
  // The name is typed in lower case and still finds UP.TXT.
  EXPECT_EQ(run_typed_line("frx up.txt", &code), 0);
  EXPECT_EQ(s->sent, "a\rb\r");
  EXPECT_EQ(transfer_files.transmit_open, 0);
  s->sent.clear();
  EXPECT_EQ(run_typed_line("*hi there", &code), 0);
  EXPECT_EQ(s->sent, "hi there\r");
  // Both typed lines came back by themselves, without the key that the hour guard would have
  // typed.
  EXPECT_FALSE(gave_up);
}

}  // namespace
