// The built ombrel under a pseudo-terminal, as a user at a terminal runs it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

const std::string PREFIX = "\x1d";
const std::string DELLINE = PREFIX + "q";
const std::string SAVE_PROMPT = "Clear it (CR), or enter savefile name ==> ";

struct TempDir : ScratchDir {
  TempDir() : ScratchDir("ombe2e") {}
};

// The host terminal is back in its cooked state.
void expect_cooked(int master) {
  termios t{};
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

// The output without escape sequences and control characters, for text
// that cursor moves or indicators may cut into.
std::string visible(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (c == '\x1b' && i + 1 < out.size()) {
      if (out[i + 1] == '[') {
        i += 2;
        while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7E)) i++;
      } else if (out[i + 1] == '(' || out[i + 1] == ')') {
        i += 2;
      } else {
        i++;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) >= ' ') text += c;
  }
  return text;
}

TEST(OmbrelSession, HelpPageInItsFrameAndDellineLeaves) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  // The box around the key list: rows 2 to 9, all 80 columns.
  ASSERT_TRUE(ombrel.wait_for("\x1b[2;1Hl" + std::string(78, 'q') + "k")) << ombrel.output;
  EXPECT_NE(ombrel.output.find("\x1b[9;1Hm" + std::string(78, 'q') + "j"), std::string::npos);
  EXPECT_NE(ombrel.output.find("\x1b(0"), std::string::npos);
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
  expect_cooked(ombrel.master);
}

TEST(OmbrelSession, HeathConsoleGetsNoFrameCharacters) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=h19"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
  EXPECT_EQ(ombrel.output.find("\x1b(0"), std::string::npos);
  EXPECT_EQ(ombrel.output.find("\x1b"
                               "7"),
            std::string::npos);
}

TEST(OmbrelSession, ForcedExitLeavesTheCapturedTextOnDisk) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=loopback"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "4");
  ASSERT_TRUE(ombrel.wait_for("Capture Buffer Open")) << ombrel.output;
  ombrel.type("captured words");
  ASSERT_TRUE(ombrel.wait_for("captured words")) << ombrel.output;
  ombrel.kill_now(SIGTERM);
  EXPECT_NE(ombrel.wait_exit(), -1);
  EXPECT_EQ(dir.read("ombcapt.tmp"), "captured words");
  expect_cooked(ombrel.master);
}

TEST(OmbrelSession, BadOptionIsRefusedWithExitCode2) {
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--frobnicate"}));
  EXPECT_EQ(ombrel.wait_exit(), 2);
  EXPECT_NE(ombrel.output.find("--frobnicate"), std::string::npos);
  EXPECT_EQ(ombrel.output.find("\x1b[H"), std::string::npos);
  PtySession word;
  ASSERT_TRUE(word.start({OMBREL_BINARY, "-h"}));
  EXPECT_EQ(word.wait_exit(), 2);
  EXPECT_NE(word.output.find("ombrel: unknown word: -h"), std::string::npos);
  EXPECT_EQ(word.output.find("Version"), std::string::npos);
  expect_cooked(word.master);
}

// Each bad option is named in a message that says what is wrong with it.
TEST(OmbrelSession, BadOptionValuesAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"--line=", "no value given for --line"},
      {"--printer=", "no value given for --printer"},
      {"--numbers=", "no value given for --numbers"},
      {"--numbers=/nonexistent/numbers.txt", "--numbers: cannot read /nonexistent/numbers.txt: No such file"},
      {"--clock=0", "bad value for --clock: 0"},
      {"--console=vt52", "bad value for --console: vt52"},
      {"--drive=Q:/tmp", "bad value for --drive"},
  };
  for (const auto& [option, text] : cases) {
    PtySession ombrel;
    ASSERT_TRUE(ombrel.start({OMBREL_BINARY, option}));
    EXPECT_EQ(ombrel.wait_exit(), 2) << option;
    EXPECT_NE(ombrel.output.find(text), std::string::npos) << option << ": " << ombrel.output;
  }
}

// A resize while nothing arrives: the key labels move to the new last
// row at once, not at the next output.
TEST(OmbrelSession, ResizeRedrawsTheKeyLabelsWhileIdle) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=loopback"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "d");
  ASSERT_TRUE(ombrel.wait_for("V SEND")) << ombrel.output;
  ombrel.output.clear();
  ombrel.resize(20, 80);
  EXPECT_TRUE(ombrel.wait_for("\x1b[1;19r", 2000)) << ombrel.output;
  EXPECT_TRUE(ombrel.wait_for("\x1b[20;1H", 2000)) << ombrel.output;
  EXPECT_TRUE(ombrel.wait_for("V SEND", 2000)) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
}

// A stray word is refused before the line's command runs or the screen
// is set up.
TEST(OmbrelSession, StrayWordIsRefusedBeforeTheLineOrTheScreenIsTouched) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=exec:touch started", "extra"}, dir.path));
  EXPECT_EQ(ombrel.wait_exit(), 2);
  EXPECT_NE(ombrel.output.find("ombrel: unknown word: extra"), std::string::npos) << ombrel.output;
  EXPECT_EQ(ombrel.output.find("\x1b"), std::string::npos) << ombrel.output;
  usleep(200000);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/started"));
}

// A local server that, once it reads "g", writes the flood as fast as it
// can and ignores XOFF.
struct FloodServer {
  int listener = -1;
  int port = 0;
  std::string flood;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> written{false};

  explicit FloodServer(std::string bytes) : flood(std::move(bytes)) {
    listener = listen_loopback(port);
    thread = std::thread([this] { serve(); });
  }
  void serve() {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char c = 0;
    while (!stop && read(fd, &c, 1) == 1 && c != 'g') {
    }
    size_t done = 0;
    while (!stop && done < flood.size()) {
      ssize_t n = write(fd, flood.data() + done, flood.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written = true;
    while (!stop) usleep(10000);
    close(fd);
  }
  ~FloodServer() {
    stop = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    if (thread.joinable()) thread.join();
  }
};

TEST(OmbrelSession, FloodThroughTheModemIsCapturedAndSavedWhole) {
  std::string flood;
  for (int i = 0; i < 200 * 1024; i++) {
    int k = i % 97;
    flood += k == 96 ? '\n' : static_cast<char>((i & 0x100 ? 0x80 : 0) | (' ' + k % 94));
  }
  const std::string END = "ENDOFTHEFLOOD";
  flood += END;
  std::string masked;
  for (char c : flood) masked += static_cast<char>(c & 0x7F);

  FloodServer server(flood);
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type("ATDT 127.0.0.1:" + std::to_string(server.port) + "\r");
  ASSERT_TRUE(ombrel.wait_for("CONNECT")) << ombrel.output;
  ombrel.type(PREFIX + "4");
  ASSERT_TRUE(ombrel.wait_for("Capture Buffer Open")) << ombrel.output;
  ombrel.type("g");
  for (int i = 0; i < 300 && visible(ombrel.output).find(END) == std::string::npos; i++)
    ombrel.wait_for("\x01never", 100);
  ASSERT_NE(visible(ombrel.output).find(END), std::string::npos);
  EXPECT_TRUE(server.written);
  ombrel.type(DELLINE);
  ASSERT_TRUE(ombrel.wait_for(SAVE_PROMPT)) << visible(ombrel.output.substr(ombrel.output.size() - 300));
  ombrel.type("flood.txt\r");
  EXPECT_EQ(ombrel.wait_exit(10000), 0);
  std::string saved = dir.read("flood.txt");
  EXPECT_EQ(saved.size(), masked.size());
  EXPECT_TRUE(saved == masked);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/ombcapt.tmp"));
  expect_cooked(ombrel.master);
}

// A server that notes when the caller hangs up.
struct HangupServer {
  int listener = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> closed{false};
  HangupServer() {
    listener = listen_loopback(port);
    thread = std::thread([this] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[256];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      closed = true;
      close(fd);
    });
  }
  ~HangupServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    if (thread.joinable()) thread.join();
  }
};

TEST(OmbrelSession, F0HangsUpTheModemAndEndsOnTheHelpPage) {
  HangupServer server;
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--clock=0.1"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type("ATDT 127.0.0.1:" + std::to_string(server.port) + "\r");
  ASSERT_TRUE(ombrel.wait_for("CONNECT")) << ombrel.output;
  usleep(200000);  // the modem's guard time before "+++"
  ombrel.output.clear();
  ombrel.type(PREFIX + "0");
  ASSERT_TRUE(ombrel.wait_for("HANGING  UP")) << ombrel.output;
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  for (int i = 0; i < 50 && !server.closed; i++) usleep(20000);
  EXPECT_TRUE(server.closed);
  // The modem's answers were discarded.
  EXPECT_EQ(ombrel.output.find("NO CARRIER"), std::string::npos);
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
}

// Writes a command processor script into dir and names it in COMSPEC.
void use_shell_script(const TempDir& dir, const std::string& body) {
  dir.write("shell.sh", "#!/bin/sh\n" + body);
  std::filesystem::permissions(dir.at("shell.sh"), std::filesystem::perms::owner_all);
  setenv("COMSPEC", dir.at("shell.sh").c_str(), 1);
}

TEST(OmbrelSession, ShellGetsACookedTerminalAndTerminalModeComesBack) {
  TempDir dir;
  // A command processor that notes the terminal's state, then dies of a
  // signal.
  use_shell_script(dir, "stty -a > stty.txt\nkill -KILL $$\n");
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "l");
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)")) << ombrel.output;
  std::string state = dir.read("stty.txt");
  EXPECT_NE(state.find(" icanon"), std::string::npos) << state;
  EXPECT_EQ(state.find("-icanon"), std::string::npos) << state;
  EXPECT_NE(state.find(" echo "), std::string::npos) << state;
  // Terminal mode runs on: the modem answers, and DELLINE leaves.
  ombrel.type("AT\r");
  ASSERT_TRUE(ombrel.wait_for("OK")) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
  expect_cooked(ombrel.master);
}

// A shell leaves its cursor on the terminal's last row; back in terminal
// mode the text goes to the 24-line screen, not onto the 25th line.
TEST(OmbrelSession, TextAfterTheShellStaysOffThe25thLine) {
  TempDir dir;
  use_shell_script(
      dir, "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26; do echo line $i; done\n");
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=loopback"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "l");
  ASSERT_TRUE(ombrel.wait_for("line 26")) << ombrel.output;
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)")) << ombrel.output;
  // After the scrolling region is set again, the last cursor placement
  // before the text (one not undone by a cursor restore) is on a row of
  // the 24-line screen.
  std::string out = ombrel.output.substr(ombrel.output.find("line 26"));
  size_t region = out.find("\x1b[1;24r");
  ASSERT_NE(region, std::string::npos) << out;
  size_t text = out.find("(Back in Terminal Mode)");
  int row = 0;
  for (size_t at = out.find(";1H", region); at < text; at = out.find(";1H", at + 1)) {
    size_t saved = out.rfind(
               "\x1b"
               "7",
               at),
           restored = out.rfind(
               "\x1b"
               "8",
               at);
    bool inside_save = saved != std::string::npos && (restored == std::string::npos || restored < saved);
    if (!inside_save) row = atoi(out.c_str() + out.rfind("\x1b[", at) + 2);
  }
  EXPECT_GE(row, 1) << out;
  EXPECT_LE(row, 24) << out;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
}

// A command processor that stops itself (a shell's suspend) has no job
// control here to continue it: it goes on, and terminal mode comes back.
TEST(OmbrelSession, ShellThatStopsItselfGoesOn) {
  TempDir dir;
  use_shell_script(dir, "kill -STOP $$\necho on > resumed.txt\n");
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=loopback"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "l");
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)", 3000)) << ombrel.output;
  EXPECT_EQ(dir.read("resumed.txt"), "on\n");
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0);
}

// An interactive shell takes the terminal's foreground for its jobs; one
// killed by a signal cannot give it back, and terminal mode takes it.
TEST(OmbrelSession, KilledJobControlShellLeavesTheTerminalToTerminalMode) {
  TempDir dir;
  setenv("COMSPEC", "/bin/sh", 1);
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(PREFIX + "l");
  ASSERT_TRUE(ombrel.wait_for("type \"exit\" when done")) << ombrel.output;
  usleep(300000);
  ombrel.type("kill -KILL $$\n");
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)")) << ombrel.output;
  ombrel.type("AT\r");
  ASSERT_TRUE(ombrel.wait_for("OK")) << ombrel.output;
  termios t{};
  ASSERT_EQ(tcgetattr(ombrel.master, &t), 0);
  EXPECT_FALSE(t.c_lflag & ICANON);
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
  expect_cooked(ombrel.master);
}

}  // namespace
