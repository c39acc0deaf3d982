// kiv's XMODEM end to end against lrzsz, and against itself over a
// line that clears bit 7. Each case runs the real binary in a scratch
// directory with the peer on a socket pair (--line=pipe:) or a
// pseudo-terminal (exec:), standard input at /dev/null so that no key
// ever waits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("kivinterop") {}
  // Runs kiv in the directory; returns its exit status and keeps its log.
  // kind: how the peer is on the line, pipe (a socket pair) or exec (a
  // pseudo-terminal).
  int kiv(const std::string& line, const std::string& words, const std::string& dir = ".",
          const std::string& kind = "pipe") const {
    std::string cmd = "cd '" + at(dir) + "' && timeout 120 " + KIV_BINARY + " --line=" + kind + ":\"" + line +
                      "\" --console=h19 --clock=0.2 " + words + " </dev/null >kiv.log 2>&1";
    return std::system(cmd.c_str());
  }
};

// Every byte value, in an order that differs from block to block.
std::string content(size_t n, int seed = 0) {
  std::string d(n, 0);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 37 + i / 256 + seed * 11) & 0xFF);
  return d;
}

// XMODEM pads the last block with ^Z: the copy is the original and then
// less than a block of ^Z.
::testing::AssertionResult same_but_padding(const std::string& original, const std::string& copy) {
  if (copy.size() < original.size() || copy.compare(0, original.size(), original) != 0)
    return ::testing::AssertionFailure() << "copy of " << copy.size() << " bytes differs from the " << original.size()
                                         << "-byte original";
  if (copy.size() - original.size() >= 1024) return ::testing::AssertionFailure() << "too much padding";
  for (size_t i = original.size(); i < copy.size(); i++)
    if (copy[i] != '\x1A') return ::testing::AssertionFailure() << "padding byte " << i << " is not ^Z";
  return ::testing::AssertionSuccess();
}

const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 300 * 128 + 5};

struct Pair {
  const char* name;
  bool kiv_sends;
  const char* kiv_words;  // the command word
  const char* peer;       // the lrzsz command, before the file name
};

class Single : public ::testing::TestWithParam<Pair> {};

TEST_P(Single, AllSizesArriveWhole) {
  const Pair& p = GetParam();
  if (!have_program("sx")) GTEST_SKIP() << "lrzsz is not installed";
  for (size_t size : sizes) {
    Scratch dir;
    std::string data = content(size, static_cast<int>(size));
    dir.write("in.bin", data);
    int status = p.kiv_sends ? dir.kiv(std::string(p.peer) + " out.bin", std::string(p.kiv_words) + " in.bin")
                             : dir.kiv(std::string(p.peer) + " in.bin", std::string(p.kiv_words) + " out.bin");
    std::string log = dir.read("kiv.log");
    EXPECT_EQ(status, 0) << size;
    EXPECT_NE(log.find("File transfer(s) successful"), std::string::npos) << size << "\n" << log;
    EXPECT_TRUE(same_but_padding(data, dir.read("out.bin"))) << p.name << " " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, Single,
    ::testing::Values(Pair{"KivToRx", true, "s", "rx -q"}, Pair{"KivToRxCrc", true, "s", "rx -q -c"},
                      Pair{"Kiv1KToRxCrc", true, "sk", "rx -q -c"}, Pair{"SxToKiv", false, "r", "sx -q"},
                      Pair{"SxToKivCrc", false, "rc", "sx -q"}, Pair{"Sx1KToKivCrc", false, "rck", "sx -q -k"}),
    [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

struct BatchFile {
  std::string sent_as;  // name in the source directory
  std::string arrives;  // name the receiver writes
  size_t size;
};

// exact: the sender gave each file's length, so the copy has no padding.
void check_batch(const Scratch& dir, const std::vector<BatchFile>& files, bool exact = false) {
  for (size_t i = 0; i < files.size(); i++) {
    std::string data = content(files[i].size, static_cast<int>(i));
    EXPECT_TRUE(fs::exists(dir.at("dst/" + files[i].arrives))) << files[i].arrives;
    if (exact)
      EXPECT_TRUE(dir.read("dst/" + files[i].arrives) == data)
          << files[i].arrives << ": " << dir.read("dst/" + files[i].arrives).size() << " bytes of " << data.size();
    else
      EXPECT_TRUE(same_but_padding(data, dir.read("dst/" + files[i].arrives))) << files[i].arrives;
  }
}

void make_sources(const Scratch& dir, const std::vector<BatchFile>& files) {
  for (size_t i = 0; i < files.size(); i++)
    dir.write("src/" + files[i].sent_as, content(files[i].size, static_cast<int>(i)));
  fs::create_directories(dir.at("dst"));
}

TEST(Batch, SbOneFileToKivRb) {
  if (!have_program("sb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::vector<BatchFile> files = {{"only.bin", "only.bin", 40000}};
  make_sources(dir, files);
  EXPECT_EQ(dir.kiv("cd ../src && sb -q only.bin", "rb", "dst"), 0);
  EXPECT_NE(dir.read("dst/kiv.log").find("successful"), std::string::npos) << dir.read("dst/kiv.log");
  check_batch(dir, files, true);
}

TEST(Batch, SbSeveralFilesToKivRb) {
  if (!have_program("sb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  // The receive slot drops blanks from names.
  std::vector<BatchFile> files = {
      {"a.bin", "a.bin", 0},           {"Mixed Case Long Name.data", "MixedCaseLongName.data", 1025},
      {"UPPER.TXT", "UPPER.TXT", 129}, {"big.bin", "big.bin", 300 * 128 + 1},
      {"k1.bin", "k1.bin", 60000},     {"k2.txt", "k2.txt", 8901}};
  make_sources(dir, files);
  EXPECT_EQ(
      dir.kiv("cd ../src && sb -q a.bin 'Mixed Case Long Name.data' UPPER.TXT big.bin k1.bin k2.txt", "rb", "dst"), 0);
  EXPECT_NE(dir.read("dst/kiv.log").find("successful"), std::string::npos) << dir.read("dst/kiv.log");
  check_batch(dir, files, true);
}

TEST(Batch, SbWithADirectoryInTheNameLandsInTheCurrentDirectory) {
  if (!have_program("sb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  dir.write("src/sub/deep.txt", "deep");
  fs::create_directories(dir.at("dst"));
  EXPECT_EQ(dir.kiv("cd ../src && sb -q sub/deep.txt", "rb", "dst"), 0);
  EXPECT_EQ(dir.read("dst/deep.txt"), "deep");
}

TEST(Batch, KivSeveralNamesToRb) {
  if (!have_program("rb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  // rb lowers all-upper-case names.
  std::vector<BatchFile> files = {{"zeta.bin", "zeta.bin", 1024},
                                  {"UPPER.TXT", "upper.txt", 1},
                                  {"Mixed Case Long Name.data", "Mixed Case Long Name.data", 300 * 128 + 7}};
  make_sources(dir, files);
  EXPECT_EQ(dir.kiv("cd ../dst && rb -q", "s zeta.bin upper.txt MIXEDC~1.DAT", "src"), 0);
  EXPECT_NE(dir.read("src/kiv.log").find("successful"), std::string::npos) << dir.read("src/kiv.log");
  check_batch(dir, files);
}

TEST(Batch, KivPatternWith1KBlocksToRb) {
  if (!have_program("rb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::vector<BatchFile> files = {
      {"one.dat", "one.dat", 127}, {"two.dat", "two.dat", 0}, {"three.dat", "three.dat", 5000}};
  make_sources(dir, files);
  dir.write("src/other.txt", "not sent");
  EXPECT_EQ(dir.kiv("cd ../dst && rb -q", "sk '*.dat'", "src"), 0);
  EXPECT_NE(dir.read("src/kiv.log").find("successful"), std::string::npos) << dir.read("src/kiv.log");
  check_batch(dir, files);
  EXPECT_FALSE(fs::exists(dir.at("dst/other.txt")));
}

// rb on a pseudo-terminal ends as soon as it has the end of the batch:
// its answer to that block is lost with the terminal, and the files it
// acknowledged are still reported sent.
TEST(Batch, KivToRbOnAPseudoTerminalReportsTheFilesSent) {
  if (!have_program("rb")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::vector<BatchFile> files = {{"a.bin", "a.bin", 5000}, {"b.bin", "b.bin", 300}};
  make_sources(dir, files);
  EXPECT_EQ(dir.kiv("cd ../dst && rb -q", "s a.bin b.bin", "src", "exec"), 0);
  std::string log = dir.read("src/kiv.log");
  EXPECT_NE(log.find("File transfer(s) successful"), std::string::npos) << log;
  EXPECT_EQ(log.find("ABORTED"), std::string::npos) << log;
  check_batch(dir, files);
}

// kiv to kiv over a relay that clears bit 7 in both directions: block
// numbers above 127 arrive masked, and option 7 copes with that.
TEST(KivToKiv, SevenBitLine) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  Scratch dir;
  std::string text;
  for (int i = 0; text.size() < 210 * 128; i++) text += "line " + std::to_string(i) + " of seven-bit text\r\n";
  dir.write("src/text.txt", text);
  fs::create_directories(dir.at("dst"));
  // The relay listens on the loopback, starts the receiving kiv on a tcp
  // line to it, and copies bytes between its standard input and output
  // (the sending kiv) and that connection, with bit 7 cleared.
  dir.write("relay.py",
            "import os, socket, subprocess, sys, select\n"
            "srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen(1)\n"
            "port = srv.getsockname()[1]\n"
            "b = subprocess.Popen([sys.argv[1], '--line=tcp:127.0.0.1:%d' % port, '--console=h19',\n"
            "    '--clock=0.2', 'r7', 'text.txt'], cwd=sys.argv[2], stdin=subprocess.DEVNULL,\n"
            "    stdout=open(os.path.join(sys.argv[2], 'kivb.log'), 'wb'), stderr=subprocess.STDOUT)\n"
            "conn, _ = srv.accept()\n"
            "mask = bytes(c & 0x7F for c in range(256))\n"
            "fds = [0, conn.fileno()]\n"
            "while conn.fileno() in fds:\n"
            "    r, _, _ = select.select(fds, [], [], 0.2)\n"
            "    for fd in r:\n"
            "        data = os.read(fd, 65536)\n"
            "        if not data:\n"
            "            fds.remove(fd)\n"
            "            continue\n"
            "        data = data.translate(mask)\n"
            "        if fd == 0: conn.sendall(data)\n"
            "        else: os.write(1, data)\n"
            "conn.close()\n"
            "b.wait()\n");
  std::string relay = "python3 " + dir.at("relay.py") + " " + KIV_BINARY + " " + dir.at("dst");
  EXPECT_EQ(dir.kiv(relay, "s7 text.txt", "src"), 0);
  EXPECT_NE(dir.read("src/kiv.log").find("successful"), std::string::npos) << dir.read("src/kiv.log");
  EXPECT_NE(dir.read("dst/kivb.log").find("successful"), std::string::npos) << dir.read("dst/kivb.log");
  EXPECT_TRUE(same_but_padding(text, dir.read("dst/text.txt")));
}

}  // namespace
