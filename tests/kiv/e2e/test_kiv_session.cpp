// The built kiv, typed at under a pseudo-terminal as a user would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

struct TempDir : ScratchDir {
  TempDir() : ScratchDir("kive2e") {}
};

TEST(KivSession, BannerPromptFailingWordAndExit) {
  TempDir dir;
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=loopback", "--console=h19"}, dir.path));
  ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
  EXPECT_NE(kiv.output.find("5 mHz Z100 KIV"), std::string::npos);
  kiv.type("zap\r");
  ASSERT_TRUE(kiv.wait_for("Type HELP>>>a:")) << kiv.output;
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(), 0) << kiv.output;
}

TEST(KivSession, ControlCAtThePromptEndsTheProgram) {
  TempDir dir;
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=loopback", "--console=h19"}, dir.path));
  ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
  kiv.type("\x03");
  ASSERT_TRUE(kiv.wait_for("*Control C*")) << kiv.output;
  EXPECT_EQ(kiv.wait_exit(), 0);
}

TEST(KivSession, CommandTailRunsAndOEndsAtThePrompt) {
  TempDir dir;
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=loopback", "--console=h19", "eo", "m"}, dir.path));
  EXPECT_EQ(kiv.wait_exit(), 0) << kiv.output;
  EXPECT_NE(kiv.output.find("This function disabled"), std::string::npos);
  EXPECT_EQ(kiv.output.find(">>>"), std::string::npos);
}

TEST(KivSession, BadHostOptionIsRefusedBeforeTheScreenIsTouched) {
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--frobnicate"}));
  EXPECT_EQ(kiv.wait_exit(), 2);
  EXPECT_NE(kiv.output.find("--frobnicate"), std::string::npos);
  EXPECT_EQ(kiv.output.find("\033E"), std::string::npos);
  PtySession clock;
  ASSERT_TRUE(clock.start({KIV_BINARY, "--clock=fast"}));
  EXPECT_EQ(clock.wait_exit(), 2);
  EXPECT_NE(clock.output.find("--clock"), std::string::npos);
}

}  // namespace

namespace {

// Bytes arriving from the line while kiv waits at its prompt stay queued
// for terminal mode; the prompt still takes keys.
TEST(KivSession, LineDataAtThePromptDoesNotStopTheKeyboard) {
  TempDir dir;
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=exec:printf 'from the host'; sleep 30", "--console=h19"}, dir.path));
  ASSERT_TRUE(kiv.wait_for(">>>a:")) << kiv.output;
  usleep(300000);  // the host's text is queued by now
  kiv.type("m\r");
  ASSERT_TRUE(kiv.wait_for("This function disabled")) << kiv.output;
  kiv.type("unix\r");
  ASSERT_TRUE(kiv.wait_for("from the host")) << kiv.output;
}

}  // namespace

namespace {

// With standard input at its end a question is answered as Escape and the
// program runs on to its end instead of waiting for a key forever.
TEST(KivSession, QuestionsWithNoKeyboardQuitInsteadOfHanging) {
  TempDir dir;
  std::string command = "cd " + dir.path +
                        " && echo old > keep.txt && timeout 20 " KIV_BINARY
                        " --line=loopback --console=h19 --clock=0.01 rc keep.txt < /dev/null > screen.txt 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(dir.path + "/screen.txt");
  std::string screen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(screen.find("Exists"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ABORTED BY ERROR"), std::string::npos) << screen;
  std::ifstream kept(dir.path + "/keep.txt");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old\n");
}

}  // namespace

namespace {

// A listener on 127.0.0.1 that greets one caller.
struct Greeter {
  int fd = -1, port = 0;
  std::thread thread;
  Greeter() {
    fd = listen_loopback(port);
    thread = std::thread([this] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      const char hello[] = "WELCOME TO THE BOARD\r\n";
      ssize_t ignored = write(c, hello, sizeof hello - 1);
      (void)ignored;
      char buffer[256];
      p = {c, POLLIN, 0};
      while (poll(&p, 1, 3000) > 0 && read(c, buffer, sizeof buffer) > 0) {
      }
      close(c);
    });
  }
  ~Greeter() {
    thread.join();
    close(fd);
  }
};

// PHONES.T holds phone numbers: the modem dials them through the number
// map named by --numbers; a number not in it rings out.
TEST(KivSession, PhoneNumbersDialThroughTheNumberMap) {
  TempDir dir;
  Greeter board;
  std::ofstream(dir.path + "/PHONES.T") << "board\tATDT (555) 123-4567\nnone\tATDT 5550000\n";
  std::ofstream(dir.path + "/numbers.txt") << "# local boards\n555-123-4567 127.0.0.1:" << board.port << "\n";
  for (const char* entry : {"board", "none"}) {
    PtySession kiv;
    ASSERT_TRUE(kiv.start({KIV_BINARY, "--console=h19", "--clock=0.01", "--numbers=numbers.txt", "call", entry, "t"},
                          dir.path));
    if (std::string(entry) == "board") {
      EXPECT_TRUE(kiv.wait_for("CONNECT 9600\r\nWELCOME TO THE BOARD")) << kiv.output;
    } else {
      EXPECT_TRUE(kiv.wait_for("NO CARRIER")) << kiv.output;
      EXPECT_EQ(kiv.output.find("CONNECT"), std::string::npos) << kiv.output;
    }
    kiv.kill_now(SIGKILL);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ended from outside in terminal mode with a capture file open: the file
// holds every line shown, closed with ^Z, and the exit code names the signal.
TEST(KivSession, SignalsInTerminalModeSaveTheCapture) {
  std::string lines, expect;
  for (int i = 1; i <= 100; i++) {
    lines += "line " + std::to_string(i) + "\n";
    expect += "line " + std::to_string(i) + "\r\n";
  }
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    TempDir dir;
    std::ofstream(dir.path + "/lines.txt") << lines;
    PtySession kiv;
    ASSERT_TRUE(
        kiv.start({KIV_BINARY, "--line=exec:cat lines.txt; sleep 30", "--console=h19", "t", "cap.txt"}, dir.path));
    ASSERT_TRUE(kiv.wait_for("line 100\n", 10000)) << sig << kiv.output;
    kiv.kill_now(sig);
    EXPECT_EQ(kiv.wait_exit(10000), 128 + sig) << sig;
    EXPECT_EQ(read_file(dir.path + "/cap.txt"), expect + "\x1A") << sig;
  }
}

// A window resized in terminal mode (here to the same height): the
// scrolling region is set again and the 25th line drawn again.
TEST(KivSession, ResizeInTerminalModeRedrawsTheLayout) {
  TempDir dir;
  PtySession kiv;
  ASSERT_TRUE(kiv.start({KIV_BINARY, "--line=loopback", "--console=ansi", "t"}, dir.path));
  ASSERT_TRUE(kiv.wait_for("Term Function", 5000)) << kiv.output;
  kiv.output.clear();
  kiv.resize(25, 100);
  kiv.type("a");  // the loopback echoes it
  ASSERT_TRUE(kiv.wait_for("\x1b[1;24r", 5000)) << kiv.output;
  EXPECT_TRUE(kiv.wait_for("Term Function", 5000)) << kiv.output;
  EXPECT_NE(kiv.output.find("\x1b[25;1H"), std::string::npos) << kiv.output;
  kiv.type("\x1dl");
  ASSERT_TRUE(kiv.wait_for(">>>a:"));
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(), 0);
}

}  // namespace

namespace {

// Under a file-size limit the capture write-out fails as on a full disk:
// "Disk Full", terminal mode goes on, and the program ends normally.
TEST(KivSession, FileSizeLimitIsADiskFullNotTheEnd) {
  TempDir dir;
  std::string lines;
  for (int i = 0; lines.size() < 40000; i++) lines += "line " + std::to_string(i) + " of the capture\n";
  std::ofstream(dir.path + "/lines.txt") << lines << "END-OF-LINES\n";
  PtySession kiv;
  std::string command =
      "ulimit -f 8; exec " KIV_BINARY " '--line=exec:cat lines.txt; sleep 30' --console=h19 t cap.txt";
  ASSERT_TRUE(kiv.start({"/bin/sh", "-c", command}, dir.path));
  ASSERT_TRUE(kiv.wait_for("END-OF-LINES", 20000)) << kiv.output.substr(0, 300);
  EXPECT_NE(kiv.output.find("\nDisk Full"), std::string::npos);
  kiv.type("\x1dl");
  ASSERT_TRUE(kiv.wait_for(">>>a:", 5000));
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(10000), 0);
  std::string cap = read_file(dir.path + "/cap.txt");
  EXPECT_GT(cap.size(), 0u);
  EXPECT_LE(cap.size(), 8u * 1024);
  EXPECT_EQ(cap.compare(0, 12, "line 0 of th"), 0);
}

}  // namespace
