// The built ombrel under a pseudo-terminal: dialing from the phone book,
// the file manager, and the text transfers through a program on the line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

// Runs the built program on a pseudo-terminal and checks what reaches the screen, the files in its
// scratch directory and the far end of its line. Each test waits for the help text before it
// types, since that text shows that the program is up and reading keys. The far end is either a
// server thread inside the test or a command given with --line=exec. A test ends by typing DELLINE
// and expecting exit status 0.
const std::string PREFIX = "\x1d";
// Joined at run time, not written as one literal: in "\x1d1" C++ would take the 1 as one more hex
// digit of the escape. PREFIX has to stay above these lines, because constants in one file are
// initialised in order.
const std::string F1 = PREFIX + "1";
const std::string F5 = PREFIX + "5";
const std::string SHIFT_F4 = PREFIX + "s4";
const std::string I_CHR = PREFIX + "i";
const std::string DELLINE = PREFIX + "q";

struct TempDir : ScratchDir {
  TempDir() : ScratchDir("ombfiles") {}
};

// Waits until the file holds at least size bytes (or the time is up),
// reading the program's screen meanwhile so that it never blocks on it.
std::string read_when(PtySession& program, const TempDir& dir, const std::string& name, size_t size,
                      int timeout_ms = 10000) {
  std::string got;
  // The default limit gives 500 rounds of 20 ms. When time runs out the last content read is
  // returned as it is, so the caller's comparison shows how far the file got.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    got = dir.read(name);
    if (got.size() >= size) break;
    // This text is not expected on the screen, so the call uses up its 20 ms and serves as the
    // delay between two looks at the file.
    program.wait_for("\x01never", 20);
  }
  return got;
}

// A board on 127.0.0.1: greets whoever calls and keeps what it receives.
struct Board {
  int listener = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> called{false};
  // Guards received, which the server thread appends to while the test searches it.
  std::mutex lock;
  std::string received;

  Board() {
    listener = listen_loopback(port);
    // Started last, when the listener is open and all members are initialised, because serve uses
    // them at once.
    thread = std::thread([this] { serve(); });
  }
  void serve() {
    // Blocks until the program dials or the destructor shuts the listener down; the second case
    // returns a negative value and ends the thread.
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    called = true;
    const char greeting[] = "WELCOME TO THE LOCAL BOARD\r\n";
    if (write(fd, greeting, sizeof greeting - 1) < 0) return;
    char buf[256];
    while (!stop) {
      // Does not wait for data, so that the loop gets back to stop even when the caller stays
      // silent. With nothing to read the result is negative and the loop sleeps 10 ms; 0 means
      // that the caller has closed the connection.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        std::lock_guard<std::mutex> g(lock);
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        usleep(10000);
      }
    }
    close(fd);
  }
  ~Board() {
    // The flag ends the receive loop and the shutdown ends a pending accept, so the join returns
    // whether or not anyone called. The join must come before the members are destroyed, as serve
    // still uses the lock and the string.
    stop = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    if (thread.joinable()) thread.join();
  }
};

TEST(OmbrelFilesSession, F1DialsALocalBoardThroughTheBuiltInModem) {
  TempDir dir;
  Board board;
  dir.write("phone.bk",
            "\eEMy boards\r\n"
            "(A) Local board !81$ATDT127.0.0.1:" +
                std::to_string(board.port) +
                "$\r\n"
                "(B) Nowhere     $ATDT127.0.0.1:1$\r\n");
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(F1);
  // (B) is the last entry of the book, so once it is on the screen the heading above it can be
  // looked for without another wait.
  ASSERT_TRUE(ombrel.wait_for("(B) Nowhere")) << ombrel.output;
  EXPECT_NE(ombrel.output.find("[EMy boards"), std::string::npos);  // ESC shown as "["
  ombrel.type("A");
  ASSERT_TRUE(ombrel.wait_for("Baud Rate = 9600,   Parity = ODD")) << ombrel.output;
  ASSERT_TRUE(ombrel.wait_for("WELCOME TO THE LOCAL BOARD")) << ombrel.output;
  EXPECT_TRUE(board.called);
  // Online: what is typed reaches the board.
  ombrel.type("hello\r");
  // Waits up to 250 times 20 ms, about 5 seconds. The lock is held for the search alone and
  // released before the sleep, otherwise the server thread could hardly add what arrives.
  for (int i = 0; i < 250; i++) {
    {
      std::lock_guard<std::mutex> g(board.lock);
      if (board.received.find("hello\r") != std::string::npos) break;
    }
    usleep(20000);
  }
  {
    std::lock_guard<std::mutex> g(board.lock);
    EXPECT_NE(board.received.find("hello\r"), std::string::npos) << board.received;
  }
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

TEST(OmbrelFilesSession, F1WithoutABookSaysSoWithTheName) {
  TempDir dir;
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(F1);
  ASSERT_TRUE(ombrel.wait_for("Cant Find phone.bk ")) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

TEST(OmbrelFilesSession, FileManagerListsADirectoryOfAHundredFiles) {
  TempDir dir;
  for (int i = 0; i < 100; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%03d.dat", i);
    dir.write(name, std::string(100, 'x'));
  }
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(I_CHR);
  ASSERT_TRUE(ombrel.wait_for("(or CR to quit) ==> ")) << ombrel.output;
  ombrel.type("dir\r");
  ASSERT_TRUE(ombrel.wait_for("Hit space bar for more")) << ombrel.output;
  // A page takes 63 records, so the first one ends with F062 and F063 may appear only after the
  // blank is typed. The 100 files of 100 bytes make 10000 bytes, shown as 10+ K.
  EXPECT_NE(ombrel.output.find("F062.DAT"), std::string::npos);
  EXPECT_EQ(ombrel.output.find("F063.DAT"), std::string::npos);
  ombrel.type(" ");
  ASSERT_TRUE(ombrel.wait_for("100 files occupying 10+ K")) << ombrel.output;
  EXPECT_NE(ombrel.output.find("F099.DAT"), std::string::npos);
  ombrel.output.clear();
  ombrel.type("\r");
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)")) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

TEST(OmbrelFilesSession, FileManagerChangesToAMappedDrive) {
  TempDir dir, other;
  other.write("on drive b.txt", "typed from b\r\n");
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--drive=B:" + other.path}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(I_CHR);
  ASSERT_TRUE(ombrel.wait_for("(or CR to quit) ==> ")) << ombrel.output;
  // Both lines are typed at once. The start directory is empty, so a count of 1 shows that the
  // drive change took effect before the listing.
  ombrel.type("B:\rdir\r");
  ASSERT_TRUE(ombrel.wait_for("1 files occupying 0+ K")) << ombrel.output;
  // The listing shows the short alias of the host name: blanks dropped, six letters in upper case,
  // then ~1. TYPE below takes the long name, blanks included.
  EXPECT_NE(ombrel.output.find("ONDRIV~1.TXT"), std::string::npos);
  ombrel.type("type on drive b.txt\r");
  ASSERT_TRUE(ombrel.wait_for("typed from b")) << ombrel.output;
  ombrel.type("\r");
  ASSERT_TRUE(ombrel.wait_for("(Back in Terminal Mode)")) << ombrel.output;
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

TEST(OmbrelFilesSession, UploadThroughAProgramOnTheLine) {
  TempDir dir;
  std::string text, expected;
  for (int i = 0; i < 400; i++) {
    std::string line = "line " + std::to_string(i) + " of the uploaded text";
    text += line + "\r\n";
    expected += line + "\r";
  }
  // Control-Z ends the text and is not sent, so it is missing from expected.
  text += "\x1a";
  dir.write("up.txt", text);
  PtySession ombrel;
  ASSERT_TRUE(ombrel.start({OMBREL_BINARY, "--console=ansi", "--line=exec:cat > " + dir.path + "/host.bin"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(F5);
  ASSERT_TRUE(ombrel.wait_for("FILENAME TO UPLOAD  ( or CR to quit )  ==> ")) << ombrel.output;
  ombrel.type("up.txt\r");
  EXPECT_EQ(read_when(ombrel, dir, "host.bin", expected.size()), expected);
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

TEST(OmbrelFilesSession, BlockDownloadFromAProgramOnTheLine) {
  if (!have_program("python3")) GTEST_SKIP() << "no python3 for the host";
  TempDir dir;
  // The host echoes the command line, then lists its text and falls silent.
  dir.write("host.py",
            "import os, sys, time\n"
            "line = b''\n"
            "while not line.endswith(b'\\r'):\n"
            "    line += os.read(0, 1)\n"
            "os.write(1, line + b'\\n')\n"
            "for i in range(2000):\n"
            "    os.write(1, b'row %d of the listing\\r\\n' % i)\n"
            "try:\n"
            "    while os.read(0, 100):\n"
            "        pass\n"
            "except OSError:\n"
            "    pass\n");
  std::string expected;
  // The echoed command line is not part of this: the host sends "list all" back first, and that
  // line must stay out of the file.
  for (int i = 0; i < 2000; i++) expected += "row " + std::to_string(i) + " of the listing\r\n";
  // These 6 bytes must survive, as the download appends. They are the 6 in the notice on the
  // screen and in the size waited for below.
  dir.write("got.txt", "kept\r\n");
  PtySession ombrel;
  // The silence that ends the download is counted time: scaled down.
  ASSERT_TRUE(ombrel.start(
      {OMBREL_BINARY, "--console=ansi", "--clock=0.2", "--line=exec:python3 " + dir.path + "/host.py"}, dir.path));
  ASSERT_TRUE(ombrel.wait_for("Send a File using XMODEM")) << ombrel.output;
  ombrel.type(SHIFT_F4);
  ASSERT_TRUE(ombrel.wait_for("File to Download into  ==>  ")) << ombrel.output;
  ombrel.type("got.txt\r");
  ASSERT_TRUE(ombrel.wait_for("appending to got.txt, 6 bytes")) << ombrel.output;
  // After the notice the name is typed a second time, and then the prompt for the host's command
  // appears.
  ombrel.type("got.txt\r");
  ASSERT_TRUE(ombrel.wait_for("Enter Download Command to Host ==>  ")) << ombrel.output;
  ombrel.type("list all\r");
  // The 2000 rows are 48890 bytes, so the wait is for 48896. The host goes on reading after its
  // last row and does not exit, which leaves silence as the end of the listing.
  EXPECT_EQ(read_when(ombrel, dir, "got.txt", 6 + expected.size()), "kept\r\n" + expected);
  ombrel.type(DELLINE);
  EXPECT_EQ(ombrel.wait_exit(), 0) << ombrel.output;
}

}  // namespace
