// kiv's ZMODEM end to end: the built program against lrzsz's sz and rz on
// a socket pair (--line=pipe:) and a pseudo-terminal (exec:), the start
// by the host in terminal mode, a telnet call and the built-in modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("kivzmodem") {
    fs::create_directories(at("src"));
    fs::create_directories(at("dst"));
  }
  // Runs kiv in dir with the peer command on the line; its exit status,
  // its screen kept in dir/kiv.log.
  int kiv(const std::string& peer, const std::string& words, const std::string& dir, const std::string& kind,
          const std::string& host_options = "") const {
    std::string cmd = "cd '" + at(dir) + "' && timeout 60 " + KIV_BINARY + " --line=" + kind + ":\"" + peer +
                      "\" --console=h19 --clock=0.2 " + host_options + " " + words + " </dev/null >kiv.log 2>&1";
    return std::system(cmd.c_str());
  }
  std::string log(const std::string& dir) const { return read(dir + "/kiv.log"); }
};

bool have_lrzsz() { return have_program("sz") && have_program("rz"); }

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string d(n, 0);
  for (char& c : d) c = static_cast<char>(gen() & 0xFF);
  return d;
}

// Every byte value, each run of them in a different order, with the bytes
// ZMODEM escapes (18h, 10h, 11h, 13h, 7Fh, FFh, CR after '@') among them.
std::string all_values() {
  std::string d;
  for (int round = 0; round < 4; round++)
    for (int i = 0; i < 256; i++) d += static_cast<char>((i * (2 * round + 1) + round) & 0xFF);
  d += "@\r@\x8d**\x18"
       "B00";
  return d;
}

const std::string successful = "File transfer(s) successful";

struct Size {
  const char* name;
  std::string data;
};

std::vector<Size> sizes() {
  return {{"empty", ""},
          {"one", "x"},
          {"k1", random_bytes(1024, 1)},
          {"values", all_values()},
          {"mib", random_bytes(1 << 20, 2)}};
}

struct Way {
  const char* name;
  bool kiv_sends;
  const char* kind;  // pipe or exec
};

class Sizes : public ::testing::TestWithParam<Way> {};

TEST_P(Sizes, ArriveByteExact) {
  const Way& w = GetParam();
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  for (const Size& s : sizes()) {
    Scratch dir;
    dir.write("src/file.bin", s.data);
    int status = w.kiv_sends ? dir.kiv("cd ../dst && rz -q", "sz file.bin", "src", w.kind)
                             : dir.kiv("cd ../src && sz -q file.bin", "rz", "dst", w.kind);
    std::string log = dir.log(w.kiv_sends ? "src" : "dst");
    EXPECT_EQ(status, 0) << s.name;
    EXPECT_NE(log.find(successful), std::string::npos) << s.name << "\n" << log;
    EXPECT_TRUE(fs::exists(dir.at("dst/file.bin"))) << s.name;
    EXPECT_TRUE(dir.read("dst/file.bin") == s.data)
        << s.name << ": " << dir.read("dst/file.bin").size() << " bytes of " << s.data.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, Sizes,
                         ::testing::Values(Way{"SzToKivOnPipe", false, "pipe"}, Way{"SzToKivOnPty", false, "exec"},
                                           Way{"KivToRzOnPipe", true, "pipe"}, Way{"KivToRzOnPty", true, "exec"}),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// Three files with mixed-case names, both ways; kiv sends them by a
// pattern, by their whole names in any case (one is longer than 8.3) and
// by a pattern with a directory.
TEST(Batch, ThreeMixedCaseNamesBothWays) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Alpha.Bin", random_bytes(5000, 3)}, {"mixedCase.Dat", all_values()}, {"Zeta.dat", random_bytes(70000, 4)}};
  struct Run {
    const char* dir;  // where kiv runs
    const char* peer;
    const char* words;
  } runs[] = {{"dst", "cd ../src && sz -q Alpha.Bin mixedCase.Dat Zeta.dat", "rz"},
              {"src", "cd ../dst && rz -q", "sz alpha.bin '*.DAT'"},
              {"src", "cd ../dst && rz -q", "sz Alpha.Bin mixedcase.dat ZETA.DAT"},
              {".", "cd dst && rz -q", "sz 'src/*.*'"}};
  for (const Run& r : runs) {
    Scratch dir;
    for (const auto& f : files) dir.write("src/" + f.first, f.second);
    int status = dir.kiv(r.peer, r.words, r.dir, "pipe");
    std::string log = dir.log(r.dir);
    EXPECT_EQ(status, 0) << r.words;
    EXPECT_NE(log.find(successful), std::string::npos) << log;
    for (const auto& f : files) {
      EXPECT_TRUE(fs::exists(dir.at("dst/" + f.first))) << r.words << " " << f.first << "\n" << log;
      EXPECT_TRUE(dir.read("dst/" + f.first) == f.second) << r.words << " " << f.first;
    }
  }
}

// A file cut at half goes on from where it was cut. rz takes the half on
// disk as it is: a byte marked in it stays, so that half was not sent
// again. kiv checks the half with the sender's CRC first.
TEST(Resume, FileCutAtHalfBothWays) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  const std::string data = random_bytes(200000, 5);
  struct Run {
    bool kiv_sends;
    const char* peer;
    bool mark;  // a byte of the half on disk differs from the sender's
  } runs[] = {{false, "cd ../src && sz -q -r part.bin", false}, {true, "cd ../dst && rz -q -r", true}};
  for (const Run& r : runs) {
    Scratch dir;
    std::string kept = data.substr(0, data.size() / 2);
    std::string expected = data;
    if (r.mark) expected[100] = kept[100] = static_cast<char>(kept[100] ^ 0x55);
    dir.write("src/part.bin", data);
    dir.write("dst/part.bin", kept);
    int status = r.kiv_sends ? dir.kiv(r.peer, "sz part.bin", "src", "pipe") : dir.kiv(r.peer, "rz", "dst", "pipe");
    std::string log = dir.log(r.kiv_sends ? "src" : "dst");
    EXPECT_EQ(status, 0) << r.peer;
    EXPECT_NE(log.find(successful), std::string::npos) << log;
    if (!r.kiv_sends) {
      EXPECT_NE(log.find("resuming at 100000 of 200000"), std::string::npos) << log;
    }
    EXPECT_TRUE(dir.read("dst/part.bin") == expected) << r.peer << ": " << dir.read("dst/part.bin").size();
  }
}

// A partial file that is not the start of the one offered is left as it
// is, the file skipped and the transfer not successful.
TEST(Resume, ForeignPartialIsSkipped) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  dir.write("src/part.bin", random_bytes(50000, 10));
  std::string other = random_bytes(20000, 11);
  dir.write("dst/part.bin", other);
  dir.kiv("cd ../src && sz -q -r part.bin", "rz", "dst", "pipe");
  std::string log = dir.log("dst");
  EXPECT_NE(log.find("ABORTED BY ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("partial"), std::string::npos) << log;
  EXPECT_TRUE(dir.read("dst/part.bin") == other);
}

// An existing file is kept beside the new one without y, replaced with y.
TEST(Existing, KeptWithoutYReplacedWithY) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  struct Run {
    const char* words;
    const char* old_ends_in;  // where the old text is afterwards, or ""
    const char* new_ends_in;
  } runs[] = {{"rz", "dst/same.txt", "dst/same-1.txt"}, {"rzy", "", "dst/same.txt"}};
  for (const Run& r : runs) {
    Scratch dir;
    dir.write("src/same.txt", "the new text\n");
    dir.write("dst/same.txt", "the old text, longer than the new\n");
    EXPECT_EQ(dir.kiv("cd ../src && sz -q same.txt", r.words, "dst", "pipe"), 0) << r.words;
    EXPECT_NE(dir.log("dst").find(successful), std::string::npos) << dir.log("dst");
    EXPECT_EQ(dir.read(r.new_ends_in), "the new text\n") << r.words;
    if (r.old_ends_in[0]) {
      EXPECT_EQ(dir.read(r.old_ends_in), "the old text, longer than the new\n");
    } else {
      EXPECT_FALSE(fs::exists(dir.at("dst/same-1.txt")));
    }
  }
}

// Failures end in the abort line, never in "successful".
TEST(Failures, AbortLines) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  struct Run {
    const char* peer;
    const char* words;
    const char* expect;
  } runs[] = {
      {"cd ../dst && rz -q", "sz nothing.bin", "ABORTED BY ERROR"},  // no such file: the host's rz is cancelled
      {"exit 0", "rz", "ABORTED BY ERROR"},                          // the line gone before any file
      {"cd ../src && sz -q a.bin", "rz a.bin", "Type HELP"},         // the sender names the files
  };
  for (const Run& r : runs) {
    Scratch dir;
    dir.write("src/a.bin", "a");
    dir.kiv(r.peer, r.words, "src", "pipe");
    std::string log = dir.log("src");
    EXPECT_NE(log.find(r.expect), std::string::npos) << r.words << "\n" << log;
    EXPECT_EQ(log.find(successful), std::string::npos) << r.words << "\n" << log;
  }
}

// ---- the host starts the transfer in terminal mode ----

// kiv under a pseudo-terminal in dir of the scratch directory, with the
// line and the words (host options and commands) after the usual ones.
bool start_kiv(PtySession& kiv, const Scratch& scratch, const char* dir, const std::string& line,
               std::vector<std::string> words) {
  std::vector<std::string> argv = {KIV_BINARY, "--line=" + line, "--console=h19", "--clock=0.2"};
  argv.insert(argv.end(), words.begin(), words.end());
  return kiv.start(argv, scratch.at(dir));
}

// kiv in terminal mode: the file the host's sz sends arrives with no key
// pressed, and terminal mode goes on.
TEST(AutoStart, HostSzBringsTheFileWithNoKey) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::string data = random_bytes(30000, 6);
  dir.write("src/auto.bin", data);
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, "dst", "exec:cd ../src && sz -q auto.bin", {"unix"}));
  ASSERT_TRUE(kiv.wait_for(successful, 20000)) << kiv.output;
  EXPECT_TRUE(dir.read("dst/auto.bin") == data);
  size_t at = kiv.output.find(successful);
  EXPECT_TRUE(kiv.wait_for("Term Function", 5000) && kiv.output.find("Term Function", at) != std::string::npos)
      << kiv.output;
  kiv.kill_now(SIGKILL);
}

// The capture file is open: a received file of its name goes beside it,
// even with y.
TEST(HeldOpen, CaptureFileIsNeverReplaced) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::string data = random_bytes(30000, 12);
  dir.write("src/cap.txt", data);
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, "dst", "exec:cd ../src && sz -q cap.txt", {"--zmodem=manual", "t", "cap.txt"}));
  ASSERT_TRUE(kiv.wait_for("B00000000000000", 10000)) << kiv.output;
  kiv.type("\x1dl");  // back to the prompt, the capture file still open
  ASSERT_TRUE(kiv.wait_for(">>>a:", 10000)) << kiv.output;
  kiv.type("rzy\r");
  ASSERT_TRUE(kiv.wait_for(successful, 20000)) << kiv.output;
  EXPECT_TRUE(dir.read("dst/cap-1.txt") == data);
  kiv.type("close\rx\r");
  EXPECT_EQ(kiv.wait_exit(10000), 0);
  std::string captured = dir.read("dst/cap.txt");
  EXPECT_NE(captured.find("B00000000000000"), std::string::npos) << captured.size();
  EXPECT_FALSE(captured == data);
}

// With --zmodem=manual the header is shown as text and no file comes.
TEST(AutoStart, ManualLeavesTheHeaderOnScreen) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  dir.write("src/f.bin", "data");
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, "dst", "exec:cd ../src && sz -q f.bin", {"--zmodem=manual", "unix"}));
  // The whole start header is shown: an auto-start would take its rest.
  ASSERT_TRUE(kiv.wait_for("B00000000000000", 10000)) << kiv.output;
  kiv.kill_now(SIGKILL);
  EXPECT_FALSE(fs::exists(dir.at("dst/f.bin")));
  EXPECT_EQ(kiv.output.find("Receiving"), std::string::npos);
}

// The host's rz offers a send: the names typed are sent.
TEST(AutoStart, HostRzOffersASend) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::string data = random_bytes(20000, 7);
  dir.write("src/up.bin", data);
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, "src", "pipe:cd ../dst && rz -q", {"unix"}));
  ASSERT_TRUE(kiv.wait_for("Send (file names", 10000)) << kiv.output;
  kiv.type("up.bin\r");
  ASSERT_TRUE(kiv.wait_for(successful, 20000)) << kiv.output;
  EXPECT_TRUE(dir.read("dst/up.bin") == data);
  kiv.kill_now(SIGKILL);
}

// ^X ends a receive that waits for the sender: the cancel goes out and
// the result is the abort line.
TEST(Cancel, CtrlXEndsAWaitingReceive) {
  Scratch dir;
  PtySession kiv;
  // A sender that starts and then says nothing more.
  ASSERT_TRUE(start_kiv(kiv, dir, "dst", "pipe:printf 'rz\\r**\\030B00000000000000\\r\\n'; cat >../got.bin", {"rz"}));
  ASSERT_TRUE(kiv.wait_for("5 mHz Z100 KIV", 10000)) << kiv.output;
  kiv.type("\x18");
  ASSERT_TRUE(kiv.wait_for("ABORTED BY ERROR", 10000)) << kiv.output;
  EXPECT_EQ(kiv.output.find(successful), std::string::npos);
  kiv.type("x\r");
  EXPECT_EQ(kiv.wait_exit(10000), 0);
  // Eight CAN went to the line.
  EXPECT_NE(dir.read("got.bin").find(std::string(8, '\x18')), std::string::npos);
}

// ---- calls ----

// A TCP listener on the loopback that runs a program on each connection.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() { fd = listen_loopback(port); }
  ~Listener() { close(fd); }
  // Accepts one call and runs argv on it (standard input and output);
  // the child's pid, or -1.
  pid_t serve(const std::vector<std::string>& argv, const std::string& directory) {
    int s = accept(fd, nullptr, nullptr);
    if (s < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(s, 0);
      dup2(s, 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(directory.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(s);
    return pid;
  }
};

void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string program_path(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// lrzsz behind inetutils telnetd, both ways: the call is telnet, FFh is
// IAC on it.
TEST(Calls, TelnetToLrzszBehindTelnetd) {
  const char* telnetd = "/usr/sbin/telnetd";
  if (!have_program(telnetd)) GTEST_SKIP() << "inetutils-telnetd is not installed";
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  struct Run {
    const char* host;  // run behind telnetd, in the other directory
    const char* host_dir;
    const char* kiv_dir;
    const char* words;
  } runs[] = {{"exec sz -q tn.bin", "src", "dst", "rz"}, {"exec rz -q", "dst", "src", "sz tn.bin"}};
  for (const Run& r : runs) {
    Scratch dir;
    std::string data = all_values() + random_bytes(50000, 8);
    dir.write("src/tn.bin", data);
    dir.write("host.sh", "#!/bin/sh\nstty raw -echo\ncd '" + dir.at(r.host_dir) + "' && " + r.host + "\n");
    fs::permissions(dir.at("host.sh"), fs::perms::owner_all);
    Listener server;
    pid_t pid = -1;
    std::thread accepter([&] { pid = server.serve({telnetd, "-h", "-E", dir.at("host.sh")}, dir.at(r.host_dir)); });
    int status = dir.kiv("127.0.0.1:" + std::to_string(server.port), r.words, r.kiv_dir, "telnet");
    accepter.join();
    end_child(pid);
    EXPECT_EQ(status, 0) << r.words;
    EXPECT_NE(dir.log(r.kiv_dir).find(successful), std::string::npos) << dir.log(r.kiv_dir);
    EXPECT_TRUE(dir.read("dst/tn.bin") == data) << r.words << ": " << dir.read("dst/tn.bin").size();
  }
}

// The built-in modem dials a listener that runs sz on the call: the file
// comes by the host's start, in terminal mode.
TEST(Calls, ModemDialsSz) {
  if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::string data = random_bytes(40000, 9);
  dir.write("src/call.bin", data);
  Listener server;
  pid_t pid = -1;
  std::thread accepter([&] { pid = server.serve({program_path("sz"), "-q", "call.bin"}, dir.at("src")); });
  PtySession kiv;
  ASSERT_TRUE(start_kiv(kiv, dir, "dst", "modem", {"unix"}));
  ASSERT_TRUE(kiv.wait_for("Term Function", 10000)) << kiv.output;
  kiv.type("ATDT127.0.0.1:" + std::to_string(server.port) + "\r");
  bool done = kiv.wait_for(successful, 20000);
  accepter.join();
  end_child(pid);
  EXPECT_TRUE(done) << kiv.output;
  EXPECT_TRUE(dir.read("dst/call.bin") == data);
  kiv.kill_now(SIGKILL);
}

}  // namespace
