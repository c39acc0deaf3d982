// The driver's rules for names and files, its cancel and its ends, with
// lrzsz's sz and rz on the line; and the auto-start detector.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted.h"
#include "tests/zmodem/peer_line.h"
#include "zmodem/driver.h"

namespace {

// The report and progress callbacks are plain functions, so what they record goes to these
// globals, which options() empties.
std::string story;
void keep(const char* line) { story += std::string(line) + "\n"; }
std::vector<ZmodemProgress> shown;
void show(const ZmodemProgress& p) { shown.push_back(p); }

// Call it once for each transfer, before it starts: the call also clears the records of the one
// before.
ZmodemOptions options() {
  ZmodemOptions o = zmodem_default_options();
  o.report = keep;
  o.progress = show;
  story.clear();
  shown.clear();
  return o;
}

// The same seed gives the same bytes, and control characters occur among them, which a ZMODEM
// sender has to escape on the line.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Names, ConfinedToTheLastComponent) {
  // An empty local means the resulting name is not checked. Names of 64 characters pass and 65
  // fail. The literal with 01h is split because \x01b would be read as a single escape.
  struct Case {
    std::string remote;
    int result;
    std::string local;
  } cases[] = {
      {"dir/sub/File.TXT", 0, "File.TXT"},
      {"C:\\x\\y.z", 0, "y.z"},
      {"../../etc/passwd", 0, "passwd"},
      {std::string(64, 'n'), 0, std::string(64, 'n')},
      {".profile", -1, ".profile"},
      {"dir/", -1, ""},
      {"a\x01"
       "b",
       -1, "a?b"},
      {"a*b", -1, "a*b"},
      {std::string(65, 'n'), -1, ""},
  };
  for (auto& c : cases) {
    char local[ZMODEM_NAME_MAX + 1];
    EXPECT_EQ(zmodem_local_name(c.remote.c_str(), local, sizeof local), c.result) << c.remote;
    if (!c.local.empty()) {
      EXPECT_EQ(std::string(local), c.local) << c.remote;
    }
  }
}

// The index pins the exact byte of recognition: in the first case CR is byte 2, the stars 3 and 4,
// CAN 5, B 6, and the second 0 is byte 8. A third star must not spoil the match, while a single
// star, an A header or type 02 must give nothing.
TEST(Detector, SpotsASenderAndAReceiverStarting) {
  struct Case {
    std::string bytes;
    int seen;
    size_t at;  // index of the byte that gives it
  } cases[] = {
      {"rz\r**\x18"
       "B00000000000000\r\x8a\x11",
       ZMODEM_SEEN_SENDER, 8},
      {"**\x18"
       "B0100000023be50",
       ZMODEM_SEEN_RECEIVER, 5},
      {"text ***\x18"
       "B00",
       ZMODEM_SEEN_SENDER, 11},
      {"*\x18"
       "B00 **\x18"
       "A00 **\x18"
       "B02",
       ZMODEM_SEEN_NONE, 0},
  };
  for (auto& c : cases) {
    ZmodemDetector d{};
    int seen = ZMODEM_SEEN_NONE;
    size_t at = 0;
    for (size_t i = 0; i < c.bytes.size() && seen == ZMODEM_SEEN_NONE; i++) {
      seen = zmodem_detect(d, static_cast<uint8_t>(c.bytes[i]));
      at = i;
    }
    EXPECT_EQ(seen, c.seen) << c.bytes;
    if (c.seen != ZMODEM_SEEN_NONE) {
      EXPECT_EQ(at, c.at) << c.bytes;
    }
  }
}

// A skip in SetUp keeps the test body from running, so the tests below need not check for the
// programs themselves.
struct Driver : ::testing::Test {
  void SetUp() override {
    if (!have_program("sz") || !have_program("rz")) GTEST_SKIP() << "lrzsz is not installed";
  }
};

// An existing file is kept: the new one comes under a numbered name, or
// replaces it when asked, but never a file the program holds open.
bool held_f(const char* name) { return strcasecmp(name, "f.bin") == 0; }

TEST_F(Driver, AnExistingFileIsNeverReplacedSilently) {
  struct Case {
    bool replace;
    bool held;
    const char* arrives_as;
  } cases[] = {{false, false, "f-1.bin"}, {true, false, "f.bin"}, {true, true, "f-1.bin"}};
  for (auto& c : cases) {
    // Declared before the peer, the directories are destroyed after it, so the peer is gone before
    // its working directory is removed.
    ScratchDir remote("zmsz");
    TempDrive here;
    std::string bytes = random_bytes(5000, 1);
    remote.write("f.bin", bytes);
    here.write("f.bin", "old");
    PeerLine peer({"sz", "-q", "f.bin"}, remote.path);
    ZmodemOptions o = options();
    o.replace = c.replace;
    if (c.held) o.held_open = held_f;
    EXPECT_EQ(zmodem_receive(o), 0) << story;
    peer.finish();
    EXPECT_TRUE(here.read(c.arrives_as) == bytes) << c.arrives_as << "\n" << story;
    // When the new file took another name, the old one must be untouched and the user must have
    // been told.
    if (std::string(c.arrives_as) != "f.bin") {
      EXPECT_EQ(here.read("f.bin"), "old");
      EXPECT_TRUE(has(story, "received as f-1.bin")) << story;
    }
  }
}

TEST_F(Driver, ProgressEndsAtTheFilesLength) {
  ScratchDir remote("zmsz");
  TempDrive here;
  remote.write("p.bin", random_bytes(100000, 2));
  PeerLine peer({"sz", "-q", "p.bin"}, remote.path);
  EXPECT_EQ(zmodem_receive(options()), 0) << story;
  peer.finish();
  ASSERT_FALSE(shown.empty());
  bool ended = false;
  for (const ZmodemProgress& p : shown)
    if (p.position == 100000 && p.length == 100000) ended = true;
  EXPECT_TRUE(ended);
}

// A forced end mid-file (the program ended from outside): every byte in
// place so far is on the disk, those held back for a larger write too.
std::string save_path;
long position_at_save, size_at_save;
// Acts once, at the first report with a file name and a position of 20000 or more; a
// position_at_save of 0 or above marks it as done.
void save_once(const ZmodemProgress& p) {
  if (position_at_save >= 0 || !p.name[0] || p.position < 20000) return;
  position_at_save = p.position;
  zmodem_forced_save();
  // The size is taken inside the callback, before the transfer goes on, because later writes would
  // hide bytes the forced save had left out.
  size_at_save = static_cast<long>(std::filesystem::file_size(save_path));
}

TEST_F(Driver, AForcedEndLeavesWhatArrivedOnTheDisk) {
  ScratchDir remote("zmsz");
  TempDrive here;
  remote.write("f.bin", random_bytes(300000, 6));
  PeerLine peer({"sz", "-q", "f.bin"}, remote.path);
  save_path = here.path + "/f.bin";
  position_at_save = size_at_save = -1;
  ZmodemOptions o = options();
  o.progress = save_once;
  // The result is not checked: the test is about the state of the disk at the moment of the save,
  // not how the transfer ends.
  zmodem_receive(o);
  peer.finish();
  ASSERT_GT(position_at_save, 0) << story;
  EXPECT_EQ(size_at_save, position_at_save);
}

TEST_F(Driver, DiskFullCancelsAndKeepsThePartialFile) {
  ScratchDir remote("zmsz");
  TempDrive here;
  remote.write("big.bin", random_bytes(1 << 20, 3));
  // The peer is forked before the limit is set, since a child inherits file-size limits; this way
  // just the receiving side meets it, at 100000 of 1048576 bytes.
  PeerLine peer({"sz", "-q", "big.bin"}, remote.path);
  int result;
  {
    FileSizeLimit limit(100000);
    result = zmodem_receive(options());
  }
  EXPECT_EQ(result, -1);
  EXPECT_NE(peer.finish(), 0);
  EXPECT_TRUE(has(story, "Disk full")) << story;
  EXPECT_TRUE(has(story, "big.bin: partial")) << story;
  EXPECT_TRUE(here.exists("big.bin"));
}

// The third case queues a and CAN while the cancel key is CR, so even CAN must be ignored and the
// file must arrive whole.
TEST_F(Driver, TheCancelKeyEndsATransferOtherKeysDoNot) {
  struct Case {
    std::string keys;
    uint8_t cancel_key;
    int result;
  } cases[] = {{"\x18", CAN, -1}, {"\r", CR, -1}, {"a\x18", CR, 0}};
  for (auto& c : cases) {
    ScratchDir remote("zmsz");
    TempDrive here;
    remote.write("k.bin", random_bytes(300000, 4));
    PeerLine peer({"sz", "-q", "k.bin"}, remote.path);
    peer.keys = c.keys;
    ZmodemOptions o = options();
    o.cancel_key = c.cancel_key;
    EXPECT_EQ(zmodem_receive(o), c.result) << story;
    int code = peer.finish();
    if (c.result != 0) {
      EXPECT_TRUE(has(story, "Cancelled")) << story;
      EXPECT_NE(code, 0);
    }
  }
}

TEST_F(Driver, ALineGoneEndsTheReceive) {
  ScratchDir remote("zmsz");
  TempDrive here;
  // The shell's printf turns the octal escapes into CAN, 8Ah and 11h. The peer sends this one
  // header and exits, so the receiver sees a sender start and then the line go.
  PeerLine peer({"sh", "-c", "printf '**\\030B00000000000000\\r\\212\\021'"}, remote.path);
  EXPECT_EQ(zmodem_receive(options()), -1);
  EXPECT_TRUE(has(story, "Line gone")) << story;
}

TEST_F(Driver, AFileNotFoundIsToldAndTheRestGoes) {
  ScratchDir remote("zmrz");
  TempDrive here;
  here.write("there.bin", "present");
  PeerLine peer({"rz", "-q"}, remote.path);
  const char* names[] = {"missing.bin", "there.bin"};
  // One missing file makes the whole call return -1, yet the peer's exit code 0 shows that the
  // session was still closed in order.
  EXPECT_EQ(zmodem_send(2, names, options()), -1);
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(remote.read("there.bin"), "present");
  EXPECT_TRUE(has(story, "No file missing.bin")) << story;
}

}  // namespace
