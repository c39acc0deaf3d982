// Transfers with lrzsz's sz and rz through the driver over a socket pair.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted.h"
#include "tests/zmodem/peer_line.h"
#include "zmodem/driver.h"

namespace {

// Gathers the driver's messages to show when a check fails. options() empties it, so it holds one
// transfer's messages at a time.
std::string report_text;
void keep_report(const char* line) { report_text += std::string(line) + "\n"; }

// The standard fixes the sequence of mt19937, so a seed gives the same bytes everywhere and a
// failure can be repeated. Each byte is the low eight bits of one draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// 1024 bytes, in which each value that needs escaping occurs four times.
std::string all_byte_values() {
  std::string s;
  for (int round = 0; round < 4; round++)
    for (int b = 0; b < 256; b++) s.push_back(static_cast<char>(b));
  return s;
}

ZmodemOptions options() {
  ZmodemOptions o = zmodem_default_options();
  o.report = keep_report;
  report_text.clear();
  return o;
}

struct Interop : ::testing::Test {
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so a machine without lrzsz reports no
    // failure.
    if (!have_program("sz") || !have_program("rz")) GTEST_SKIP() << "lrzsz is not installed";
  }
};

struct Sized {
  const char* name;
  std::string bytes;
};

// The sizes lie around the 1024-byte block, one below, equal and one above, along with no data at
// all and a megabyte that needs many buffers.
std::vector<Sized> sized_files() {
  return {{"empty.bin", ""},
          {"one.bin", "x"},
          {"k1023.bin", random_bytes(1023, 1)},
          {"k1024.bin", random_bytes(1024, 2)},
          {"k1025.bin", random_bytes(1025, 3)},
          {"bytes.bin", all_byte_values()},
          {"mega.bin", random_bytes(1 << 20, 4)}};
}

TEST_F(Interop, ReceivesFromSz) {
  for (const Sized& f : sized_files()) {
    ScratchDir remote("zmsz");
    TempDrive here;
    remote.write(f.name, f.bytes);
    PeerLine peer({"sz", "-q", f.name}, remote.path);
    ZmodemOptions o = options();
    EXPECT_EQ(zmodem_receive(o), 0) << f.name << "\n" << report_text;
    EXPECT_EQ(peer.finish(), 0) << f.name;
    // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of binary data.
    EXPECT_TRUE(here.read(f.name) == f.bytes) << f.name;
  }
}

TEST_F(Interop, SendsToRz) {
  for (const Sized& f : sized_files()) {
    ScratchDir remote("zmrz");
    TempDrive here;
    here.write(f.name, f.bytes);
    PeerLine peer({"rz", "-q"}, remote.path);
    ZmodemOptions o = options();
    const char* names[] = {f.name};
    EXPECT_EQ(zmodem_send(1, names, o), 0) << f.name << "\n" << report_text;
    EXPECT_EQ(peer.finish(), 0) << f.name;
    EXPECT_TRUE(remote.read(f.name) == f.bytes) << f.name;
  }
}

// The line's variants: CRC-16 frames, every control byte escaped.
TEST_F(Interop, ReceivesEscapedAndCrc16FramesFromSz) {
  std::string bytes = all_byte_values() + random_bytes(5000, 5);
  // The first flag asks sz for 16-bit CRCs, the second for control bytes to be escaped.
  for (const char* flag : {"-o", "-e"}) {
    ScratchDir remote("zmsz");
    TempDrive here;
    remote.write("v.bin", bytes);
    PeerLine peer({"sz", "-q", flag, "v.bin"}, remote.path);
    EXPECT_EQ(zmodem_receive(options()), 0) << flag << "\n" << report_text;
    EXPECT_EQ(peer.finish(), 0) << flag;
    EXPECT_TRUE(here.read("v.bin") == bytes) << flag;
  }
}

TEST_F(Interop, SendsEscapedToRz) {
  std::string bytes = all_byte_values();
  for (bool ours : {false, true}) {
    ScratchDir remote("zmrz");
    TempDrive here;
    here.write("v.bin", bytes);
    // Asked for by rz, or escaping of our own accord.
    PeerLine peer(ours ? std::vector<std::string>{"rz", "-q"} : std::vector<std::string>{"rz", "-q", "-e"},
                  remote.path);
    ZmodemOptions o = options();
    // When the escaping is ours, rz is started without its flag, so the frames are escaped by our
    // options alone. The telnet setting adds FFh.
    o.escape_controls = ours;
    o.telnet = ours;
    const char* names[] = {"v.bin"};
    EXPECT_EQ(zmodem_send(1, names, o), 0) << report_text;
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_TRUE(remote.read("v.bin") == bytes) << ours;
  }
}

// Names in mixed case, to show any folding on the way. Each has a dot, so that "*.*" finds it.
const char* const BATCH[] = {"ReadMe.txt", "data.Bin", "Notes.MD"};

TEST_F(Interop, ReceivesABatchKeepingTheNamesCase) {
  ScratchDir remote("zmsz");
  TempDrive here;
  std::vector<std::string> argv = {"sz", "-q"};
  for (int i = 0; i < 3; i++) {
    // Sizes of 3000, 4000 and 5000 bytes with a seed for each, so files swapped or run together
    // would be noticed.
    remote.write(BATCH[i], random_bytes(3000 + 1000 * i, 10 + i));
    argv.push_back(BATCH[i]);
  }
  PeerLine peer(argv, remote.path);
  EXPECT_EQ(zmodem_receive(options()), 0) << report_text;
  EXPECT_EQ(peer.finish(), 0);
  for (const char* name : BATCH) EXPECT_TRUE(here.read(name) == remote.read(name)) << name;
}

TEST_F(Interop, SendsABatchByPatternWithTheHostNames) {
  ScratchDir remote("zmrz");
  TempDrive here;
  for (int i = 0; i < 3; i++) here.write(BATCH[i], random_bytes(3000 + 1000 * i, 10 + i));
  PeerLine peer({"rz", "-q"}, remote.path);
  // The driver expands the pattern itself; no shell does it here.
  const char* names[] = {"*.*"};
  EXPECT_EQ(zmodem_send(1, names, options()), 0) << report_text;
  EXPECT_EQ(peer.finish(), 0);
  for (const char* name : BATCH) EXPECT_TRUE(remote.read(name) == here.read(name)) << name;
}

// A file cut at half: the rest comes, the half here is kept; asked for
// here, or by the sender.
TEST_F(Interop, ResumesAReceiveCutAtHalf) {
  struct Case {
    std::vector<std::string> argv;
    bool resume;
  } cases[] = {{{"sz", "-q", "cut.bin"}, true}, {{"sz", "-q", "-r", "cut.bin"}, false}};
  for (auto& c : cases) {
    ScratchDir remote("zmsz");
    TempDrive here;
    std::string bytes = random_bytes(65536, 20);
    remote.write("cut.bin", bytes);
    here.write("cut.bin", bytes.substr(0, 32768));
    PeerLine peer(c.argv, remote.path);
    ZmodemOptions o = options();
    o.resume = c.resume;
    EXPECT_EQ(zmodem_receive(o), 0) << report_text;
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_TRUE(here.read("cut.bin") == bytes);
    EXPECT_NE(report_text.find("resuming at 32768"), std::string::npos) << report_text;
    // The missing half is 32768 bytes. The limit of 40000 leaves room for escapes and headers, but
    // not for the whole 65536.
    EXPECT_LT(peer.received.size(), 40000u) << "the first half came again";
  }
}

// A partial file that is not the start of the one offered is left alone.
TEST_F(Interop, RefusesToResumeIntoADifferentFile) {
  ScratchDir remote("zmsz");
  TempDrive here;
  std::string bytes = random_bytes(65536, 21);
  // Half the offered size, so by length it looks like a partial file worth resuming. Its contents
  // come from another seed, and comparing them is what must stop the transfer.
  std::string other = random_bytes(32768, 22);
  remote.write("cut.bin", bytes);
  here.write("cut.bin", other);
  PeerLine peer({"sz", "-q", "cut.bin"}, remote.path);
  ZmodemOptions o = options();
  o.resume = true;
  EXPECT_EQ(zmodem_receive(o), -1) << report_text;
  peer.finish();
  EXPECT_TRUE(here.read("cut.bin") == other);
}

TEST_F(Interop, ResumesASendToRzCutAtHalf) {
  ScratchDir remote("zmrz");
  TempDrive here;
  std::string bytes = random_bytes(262144, 23);
  here.write("cut.bin", bytes);
  remote.write("cut.bin", bytes.substr(0, 131072));
  PeerLine peer({"rz", "-q", "-r"}, remote.path);
  const char* names[] = {"cut.bin"};
  EXPECT_EQ(zmodem_send(1, names, options()), 0) << report_text;
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_TRUE(remote.read("cut.bin") == bytes);
  std::string answers;
  // Makes the receiver's answers readable in the failure message: printable characters stay, and
  // others become their number, so a CAN shows as <24>.
  for (char c : peer.received) answers += c >= 32 && c < 127 ? std::string(1, c) : "<" + std::to_string(c & 0xFF) + ">";
  // The missing half is 131072 bytes. Sending all 262144 would go well past this limit, even
  // before any escaping.
  EXPECT_LT(peer.sent_bytes, 200000) << "the first half went again: " << answers;
}

// Spoiled bytes both ways: the file arrives whole, or the transfer says
// it failed; never a success with other bytes.
TEST_F(Interop, ThroughARelayThatSpoilsBytes) {
  std::string bytes = random_bytes(65536, 30);
  for (unsigned seed = 1; seed <= 3; seed++) {
    {
      ScratchDir remote("zmsz");
      TempDrive here;
      remote.write("f.bin", bytes);
      PeerLine peer({"sz", "-q", "f.bin"}, remote.path, 0.1, 0.001, seed);
      int result = zmodem_receive(options());
      // A failed transfer is accepted, since the noise may be too much. What must not happen is a
      // result of 0 with different contents.
      if (result == 0) {
        EXPECT_TRUE(here.read("f.bin") == bytes) << seed;
      }
      peer.finish();
    }
    {
      ScratchDir remote("zmrz");
      TempDrive here;
      here.write("f.bin", bytes);
      PeerLine peer({"rz", "-q"}, remote.path, 0.1, 0.001, seed);
      const char* names[] = {"f.bin"};
      int result = zmodem_send(1, names, options());
      // Waits for rz to end before reading its file. When receiving, the file is ours and already
      // closed when zmodem_receive() returns.
      peer.finish();
      if (result == 0) {
        EXPECT_TRUE(remote.read("f.bin") == bytes) << seed;
      }
    }
  }
}

}  // namespace
