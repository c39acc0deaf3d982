// Kermit end to end: the built program under a pseudo-terminal, keys
// typed as a user types them, against G-Kermit and C-Kermit on a
// pseudo-terminal line (G-Kermit also on a socket pair); once through a
// relay that corrupts a few bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// C-Kermit in the basic protocol only.
const char* const BASIC_SETTINGS =
    "set block-check 1\nset window-size 1\nset send packet-length 94\nset receive packet-length 94\n"
    "set attributes off\nset repeat counts off\nset parity none\nset prefixing all\nset streaming off\n"
    "set reliable off\nset clear-channel off\nset transfer locking-shift off\n"
    "set transfer character-set transparent\nset transfer mode manual\nset file type binary\n"
    "set file names literal\nset send pathnames off\nset receive pathnames off\n"
    "set file collision overwrite\nset quiet on\n";

// C-Kermit with its own protocol defaults: only binary files under their
// own names.
const char* const DEFAULT_SETTINGS =
    "set transfer mode manual\nset file type binary\nset file names literal\nset file collision overwrite\n"
    "set quiet on\n";

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("kermitinterop") {
    fs::create_directories(at("src"));
    fs::create_directories(at("dst"));
    write("basic.ksc", BASIC_SETTINGS);
    write("default.ksc", DEFAULT_SETTINGS);
  }
  // A file of dir whatever the case of its name, or nothing.
  bool read(const std::string& dir, const std::string& name, std::string& out) const {
    for (const auto& e : fs::directory_iterator(at(dir))) {
      std::string n = e.path().filename().string();
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; i++) same = tolower(n[i]) == tolower(name[i]);
      if (!same) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out = ss.str();
      return true;
    }
    return false;
  }
};

struct TestFile {
  std::string name, content;
};

std::vector<TestFile> test_files() {
  std::mt19937 random(12);
  auto noise = [&](size_t n) {
    std::string s(n, 0);
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  std::string every;
  for (int b = 0; b < 256; b++) every += static_cast<char>(b);
  std::vector<TestFile> files = {{"all.bin", every}};
  for (size_t size : {0, 1, 127, 128, 129, 16128, 16129})
    files.push_back({"s" + std::to_string(size) + ".bin", noise(size)});
  files.push_back({"big.bin", noise(300 * 1024)});
  return files;
}

std::string names_of(const std::vector<TestFile>& files) {
  std::string s;
  for (const TestFile& f : files) s += " " + f.name;
  return s;
}

// The peer commands, run in the directory given.
std::string gkermit_receive() { return "gkermit -q -r"; }
std::string gkermit_send(const std::string& names) { return "gkermit -q -s" + names; }
std::string ckermit_receive(const char* settings) { return std::string("kermit ../") + settings + " -Y -q -r"; }
std::string ckermit_send(const char* settings, const std::string& names) {
  return std::string("kermit ../") + settings + " -Y -q -s" + names;
}

// Runs the program in dir on the line given, types keys, waits for the
// transfer's last message and leaves with DELLINE. The screen text.
// With dial given, the line is the built-in modem and the dial command is
// typed first.
std::string run_program(const Scratch& scratch, const std::string& dir, const std::string& line,
                        const std::string& keys, const std::string& dial = "", int timeout_ms = 120000) {
  PtySession session;
  EXPECT_TRUE(session.start({OMBREL_BINARY, "--console=h19", "--clock=0.1", "--line=" + line}, scratch.at(dir)));
  // Keys typed once the program has its terminal in hand (before, the
  // terminal's own line editing would turn CR into LF).
  EXPECT_TRUE(session.wait_for("Send using KERMIT", 10000));
  if (!dial.empty()) {
    session.type(dial + "\r");
    EXPECT_TRUE(session.wait_for("CONNECT", 10000)) << session.output;
  }
  session.type(keys);
  bool ended = false;
  for (int waited = 0; waited < timeout_ms && !ended; waited += 200) {
    session.wait_for("\x01never", 200);
    ended = session.output.find("Kermit: done.") != std::string::npos ||
            session.output.find(" failed.") != std::string::npos;
  }
  EXPECT_TRUE(ended) << "the transfer did not end";
  session.type("\x1dq");  // DELLINE
  EXPECT_EQ(0, session.wait_exit(10000));
  std::string shown;
  for (char c : session.output)
    if (c != 0) shown += c;
  return shown;
}

const char* const SEND_KEYS = "\x1ds7";     // shift F7
const char* const RECEIVE_KEYS = "\x1ds6";  // shift F6

// Whether the program's terminal loop answers shift F7 with its prompt;
// a run that cannot start fails rather than skips.
bool kermit_keys_work() {
  static int known = -1;
  if (known < 0) {
    PtySession session;
    known = session.start({OMBREL_BINARY, "--console=h19", "--line=loopback"}) &&
            (session.type(std::string(SEND_KEYS) + "\r"), session.wait_for("File to send", 5000));
    session.type("\x1dq");
    session.wait_exit(5000);
  }
  return known == 1;
}

struct Peer {
  const char* name;
  const char* program;
  const char* ckermit;  // C-Kermit's settings file, or null for G-Kermit
  const char* line;     // exec: (a pseudo-terminal) or pipe: (a socket pair)
};
void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

class KermitInterop : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    if (!have_program(GetParam().program)) GTEST_SKIP() << GetParam().program << " is not installed";
    ASSERT_TRUE(kermit_keys_work()) << "shift F7 does not answer with its prompt";
  }
};

TEST_P(KermitInterop, ProgramSendsEveryFileOfAWildcard) {
  Scratch scratch;
  std::vector<TestFile> files = test_files();
  for (const TestFile& f : files) scratch.write("src/" + f.name, f.content);
  std::string peer = GetParam().ckermit ? ckermit_receive(GetParam().ckermit) : gkermit_receive();
  std::string shown =
      run_program(scratch, "src", std::string(GetParam().line) + "cd ../dst && exec timeout 150 " + peer,
                  std::string(SEND_KEYS) + "*.BIN\r");
  EXPECT_NE(std::string::npos, shown.find("Kermit: done."))
      << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
  for (const TestFile& f : files) {
    std::string got;
    ASSERT_TRUE(scratch.read("dst", f.name, got)) << f.name;
    EXPECT_TRUE(got == f.content) << f.name << ": " << got.size() << " bytes of " << f.content.size();
  }
}

TEST_P(KermitInterop, ProgramReceivesSeveralFiles) {
  Scratch scratch;
  std::vector<TestFile> files = test_files();
  for (const TestFile& f : files) scratch.write("src/" + f.name, f.content);
  std::string names = names_of(files);
  std::string peer = GetParam().ckermit ? ckermit_send(GetParam().ckermit, names) : gkermit_send(names);
  std::string shown =
      run_program(scratch, "dst", std::string(GetParam().line) + "cd ../src && exec timeout 150 " + peer, RECEIVE_KEYS);
  EXPECT_NE(std::string::npos, shown.find("Kermit: done."))
      << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
  for (const TestFile& f : files) {
    std::string got;
    ASSERT_TRUE(scratch.read("dst", f.name, got)) << f.name;
    EXPECT_TRUE(got == f.content) << f.name << ": " << got.size() << " bytes of " << f.content.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, KermitInterop,
                         ::testing::Values(Peer{"GKermit", "gkermit", nullptr, "exec:"},
                                           Peer{"GKermitPipe", "gkermit", nullptr, "pipe:"},
                                           Peer{"CKermitBasic", "kermit", "basic.ksc", "exec:"},
                                           Peer{"CKermitDefaults", "kermit", "default.ksc", "exec:"}),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

// A relay between the program (on a TCP connection from it, or from its
// modem) and a peer on a pseudo-terminal that damages the line both ways:
// each byte is dropped, or has one bit flipped, with the chance given,
// from a seeded generator.
struct NoisyRelay {
  int listener = -1;
  int port = 0;
  std::thread worker;
  std::atomic<bool> stop{false};
  double chance = 0.001;
  unsigned seed = 1;
  int damaged_to_program = 0, damaged_to_peer = 0;

  bool start(const std::string& command, const std::string& dir) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    worker = std::thread([this, command, dir] { run(command, dir); });
    return true;
  }

  // Damages buf in place; the bytes left.
  ssize_t damage(char* buf, ssize_t n, std::mt19937& random, int& count) {
    std::uniform_real_distribution<double> uniform(0, 1);
    ssize_t kept = 0;
    for (ssize_t i = 0; i < n; i++) {
      double x = uniform(random);
      char c = buf[i];
      if (x < chance / 2) {
        count++;
        continue;
      }
      if (x < chance) {
        c = static_cast<char>(c ^ (1 << (random() % 8)));
        count++;
      }
      buf[kept++] = c;
    }
    return kept;
  }

  void run(const std::string& command, const std::string& dir) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    int sock = accept(listener, nullptr, nullptr);
    if (sock < 0) return;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      termios t;
      tcgetattr(0, &t);
      cfmakeraw(&t);
      tcsetattr(0, TCSANOW, &t);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::mt19937 to_peer(seed), to_program(seed + 1000);
    char buf[4096];
    while (!stop) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {master, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        ssize_t n = read(sock, buf, sizeof buf);
        if (n <= 0) break;
        n = damage(buf, n, to_peer, damaged_to_peer);
        if (write(master, buf, n) != n) break;
      }
      if (fds[1].revents) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        n = damage(buf, n, to_program, damaged_to_program);
        if (write(sock, buf, n) != n) break;
      }
    }
    close(sock);
    close(master);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  ~NoisyRelay() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (listener >= 0) close(listener);
  }
};

// Line noise (0.1 % of the bytes both ways dropped or flipped) ends a
// transfer either byte-exact or with the failure message, never with a
// wrong file reported as received.
TEST(KermitInteropNoise, NoisyLineEndsExactOrInAFailure) {
  if (!have_program("gkermit") && !have_program("kermit")) GTEST_SKIP() << "neither gkermit nor kermit is installed";
  ASSERT_TRUE(kermit_keys_work()) << "shift F7 does not answer with its prompt";
  const Peer peers[] = {{"GKermit", "gkermit", nullptr, "exec:"},
                        {"CKermitDefaults", "kermit", "default.ksc", "exec:"}};
  int ran = 0;
  for (const Peer& peer_kind : peers) {
    if (!have_program(peer_kind.program)) continue;
    ran++;
    for (bool program_sends : {true, false}) {
      {
        // One seed per peer and direction; another run takes another.
        unsigned seed = static_cast<unsigned>(2 * ran + (program_sends ? 1 : 2));
        Scratch scratch;
        std::mt19937 random(seed);
        std::string content(16000, 0);
        for (char& c : content) c = static_cast<char>(random());
        scratch.write("src/noise.bin", content);
        NoisyRelay relay;
        relay.seed = seed;
        std::string receive = peer_kind.ckermit ? ckermit_receive(peer_kind.ckermit) : gkermit_receive() + " -b 1";
        std::string send =
            peer_kind.ckermit ? ckermit_send(peer_kind.ckermit, " noise.bin") : gkermit_send(" noise.bin") + " -b 1";
        std::string peer =
            program_sends ? "cd ../dst && exec timeout 100 " + receive : "cd ../src && exec timeout 100 " + send;
        ASSERT_TRUE(relay.start(peer, scratch.at("src")));
        // Sending on a TCP line; receiving through the built-in modem.
        std::string address = "127.0.0.1:" + std::to_string(relay.port);
        std::string shown = program_sends
                                ? run_program(scratch, "src", "tcp:" + address, std::string(SEND_KEYS) + "noise.bin\r")
                                : run_program(scratch, "dst", "modem", RECEIVE_KEYS, "ATDT" + address);
        relay.stop = true;
        relay.worker.join();
        std::string what = std::string(peer_kind.name) + (program_sends ? " sending" : " receiving") + ", seed " +
                           std::to_string(seed);
        EXPECT_GE(relay.damaged_to_program + relay.damaged_to_peer, 1) << what;
        std::string got;
        bool arrived = scratch.read("dst", "noise.bin", got);
        if (shown.find("Kermit: done.") != std::string::npos) {
          EXPECT_TRUE(arrived && got == content) << "reported done with a wrong file, " << what;
        } else {
          EXPECT_NE(std::string::npos, shown.find(program_sends ? "Kermit: Send failed." : "Kermit: Receive failed."))
              << what;
        }
      }
    }
  }
}

}  // namespace
