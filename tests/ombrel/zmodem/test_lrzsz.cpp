// The built ombrel's shift F8 and shift F9 against lrzsz's sz and rz, and
// the receive the host's sz starts with no key. ombrel runs under a
// pseudo-terminal in local/; the peer runs on its line in remote/ and
// starts each transfer only once the test has done its side.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("ombzmodem") {
    fs::create_directories(at("local"));
    fs::create_directories(at("remote"));
  }
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string d(n, 0);
  for (auto& c : d) c = static_cast<char>(gen() & 0xFF);
  return d;
}

std::string every_byte_value() {
  std::string d(256, 0);
  for (int i = 0; i < 256; i++) d[static_cast<size_t>(i)] = static_cast<char>(i);
  return d;
}

const char PREFIX = '\x1d';  // the console's prefix key for Z-100 keys
const std::string SHIFT_F8 = std::string(1, PREFIX) + "s8";
const std::string SHIFT_F9 = std::string(1, PREFIX) + "s9";
const std::vector<std::string> ENDS = {"Transfer complete", "Transfer failed", "Transfer ended"};

// The peer script: for each step n, wait for go.n, run step n's command
// in remote/, leave its exit status in done.n; then drain the line.
void write_peer(const Scratch& dir, const std::vector<std::string>& steps) {
  std::string script = "cd \"$(dirname \"$0\")\"\n";
  for (size_t n = 0; n < steps.size(); n++) {
    std::string i = std::to_string(n);
    script += "while [ ! -e go." + i + " ]; do sleep 0.01; done\n";
    script += "(cd remote && " + steps[n] + ") 2>peer." + i + ".log; echo $? > done." + i + ".tmp; mv done." + i +
              ".tmp done." + i + "\n";
  }
  script += "exec cat >/dev/null\n";
  dir.write("peer.sh", script);
}

struct Ombrel {
  PtySession pty;
  bool start(const Scratch& dir, const std::string& line) {
    if (!pty.start({OMBREL_BINARY, "--line=" + line + "sh ../peer.sh", "--console=h19", "--clock=0.2"},
                   dir.at("local")))
      return false;
    return pty.wait_for("Verified Transfer", 10000);
  }
  // The first of the endings to appear, or "" when none does in time.
  std::string wait_end(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      for (const auto& t : ENDS)
        if (pty.output.find(t) != std::string::npos) return t;
      pty.wait_for("\x01never", 50);
    }
    return "";
  }
};

// One transfer: what the test does on ombrel's side before the peer goes.
// NO_KEY: the host's sz starts the receive; OFFERED: the host's rz brings
// the send prompt.
enum Start { KEY_RECEIVE, KEY_SEND, NO_KEY, OFFERED };

struct Step {
  Start start;
  std::string peer;                                        // run in remote/
  std::string typed;                                       // the names typed at the send prompt
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
  // Files on the receiving side before, which must stay as they are, and
  // the name a sent file (the first) arrives under instead.
  std::vector<std::pair<std::string, std::string>> kept = {};
  std::string arrives_as = "";
  std::string shown_after = "";  // on the screen after the ending
};

// Runs the steps in turn; each ends with "Transfer complete", the peer's
// success, and its files whole on the receiving side.
void run_steps(const std::string& line, const std::vector<Step>& steps) {
  Scratch dir;
  std::vector<std::string> commands;
  for (const Step& s : steps) {
    commands.push_back(s.peer);
    bool sends = s.start == KEY_SEND || s.start == OFFERED;
    for (auto& [name, data] : s.files) dir.write((sends ? "local/" : "remote/") + name, data);
    for (auto& [name, data] : s.kept) dir.write((sends ? "remote/" : "local/") + name, data);
  }
  write_peer(dir, commands);
  Ombrel o;
  ASSERT_TRUE(o.start(dir, line)) << o.pty.output;
  for (size_t n = 0; n < steps.size(); n++) {
    const Step& s = steps[n];
    std::string i = std::to_string(n);
    SCOPED_TRACE("step " + i + ": " + s.peer);
    o.pty.output.clear();
    if (s.start == KEY_RECEIVE) {
      o.pty.type(SHIFT_F8);
      ASSERT_TRUE(o.pty.wait_for("ZMODEM:\tReady to receive")) << o.pty.output;
    } else if (s.start == KEY_SEND) {
      o.pty.type(SHIFT_F9);
      ASSERT_TRUE(o.pty.wait_for("Files to Send  ==>  ")) << o.pty.output;
      o.pty.type(s.typed + "\r");
    }
    dir.write("go." + i, "");
    if (s.start == OFFERED) {
      ASSERT_TRUE(o.pty.wait_for("The remote is ready to receive. Files to Send  ==>  ")) << o.pty.output;
      o.pty.type(s.typed + "\r");
    }
    if (s.start == NO_KEY) {
      ASSERT_TRUE(o.pty.wait_for("ZMODEM:\tReady to receive")) << o.pty.output;
    }
    EXPECT_EQ(o.wait_end(60000), ENDS[0]) << o.pty.output;
    ASSERT_TRUE(dir.wait_file("done." + i, 10000)) << dir.read("peer." + i + ".log");
    EXPECT_EQ(dir.read("done." + i), "0\n") << dir.read("peer." + i + ".log");
    std::string there = s.start == KEY_SEND || s.start == OFFERED ? "remote/" : "local/";
    for (size_t f = 0; f < s.files.size(); f++) {
      auto& [name, data] = s.files[f];
      std::string copy = dir.read(there + (f == 0 && !s.arrives_as.empty() ? s.arrives_as : name));
      EXPECT_TRUE(copy == data) << name << ": " << copy.size() << " bytes of " << data.size();
    }
    for (auto& [name, data] : s.kept) EXPECT_EQ(dir.read(there + name), data) << name;
    if (!s.shown_after.empty()) {
      EXPECT_TRUE(o.pty.wait_for(s.shown_after)) << o.pty.output;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// Every size in turn, one transfer each.
std::vector<Step> every_size(Start start) {
  const std::vector<std::string> contents = {"", "x", random_bytes(1024, 1), every_byte_value(),
                                             random_bytes(1 << 20, 2)};
  std::vector<Step> steps;
  for (size_t n = 0; n < contents.size(); n++) {
    std::string name = "in." + std::to_string(n);
    if (start == KEY_SEND)
      steps.push_back({start, "rz -q", name, {{name, contents[n]}}});
    else
      steps.push_back({start, "sz -q " + name, "", {{name, contents[n]}}});
  }
  return steps;
}

const std::vector<std::pair<std::string, std::string>> BATCH = {
    {"Mixed.Txt", "first file\r\n"}, {"UPPER.BIN", random_bytes(3000, 3)}, {"lower.dat", random_bytes(70000, 4)}};

class OmbrelZmodem : public ::testing::Test {
  void SetUp() override {
    if (!have_program("sz") || !have_program("rz")) GTEST_SKIP() << "lrzsz is not installed";
  }
};

TEST_F(OmbrelZmodem, SzToShiftF8EverySize) { run_steps("pipe:", every_size(KEY_RECEIVE)); }
TEST_F(OmbrelZmodem, SzOnAPtyToShiftF8EverySize) { run_steps("exec:", every_size(KEY_RECEIVE)); }
TEST_F(OmbrelZmodem, ShiftF9ToRzEverySize) { run_steps("pipe:", every_size(KEY_SEND)); }

TEST_F(OmbrelZmodem, ABatchOfThreeBothWays) {
  run_steps("pipe:", {{KEY_RECEIVE, "sz -q Mixed.Txt UPPER.BIN lower.dat", "", BATCH}});
  run_steps("pipe:", {{KEY_SEND, "rz -q", "Mixed.Txt UPPER.BIN lower.dat", BATCH}});
}

TEST_F(OmbrelZmodem, TheHostsSzStartsTheReceiveWithNoKey) {
  // Terminal mode again afterwards: the host's text shows.
  run_steps("pipe:",
            {{NO_KEY, "sz -q Mixed.Txt UPPER.BIN lower.dat && printf 'HOST READY'", "", BATCH, {}, "", "HOST READY"}});
}

TEST_F(OmbrelZmodem, TheHostsRzBringsTheSendPrompt) { run_steps("pipe:", {{OFFERED, "rz -q", "*.*", BATCH}}); }

// A sender asking to resume into the capture's spill file (text captured
// earlier) gets a file of its own beside it instead.
TEST_F(OmbrelZmodem, TheSpillFileIsNeverReceivedInto) {
  run_steps("pipe:", {{KEY_RECEIVE,
                       "sz -q -r ombcapt.tmp",
                       "",
                       {{"ombcapt.tmp", random_bytes(5000, 5)}},
                       {{"ombcapt.tmp", "captured text"}},
                       "ombcapt-1.tmp"}});
}

}  // namespace
