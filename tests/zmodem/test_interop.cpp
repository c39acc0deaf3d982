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

std::string report_text;
void keep_report(const char* line) { report_text += std::string(line) + "\n"; }

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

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
    if (!have_program("sz") || !have_program("rz")) GTEST_SKIP() << "lrzsz is not installed";
  }
};

struct Sized {
  const char* name;
  std::string bytes;
};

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

}  // namespace
