// The built ombrel's F6 and F7 against lrzsz's sx, rx and rx -c. ombrel
// runs under a pseudo-terminal and is typed at as a user would; the peer
// runs on its line (a socket pair, or a pseudo-terminal for exec:). The
// peer script starts each transfer only once the test has typed its
// side, so no start request is lost to the terminal loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

struct Scratch : ScratchDir {
  Scratch() : ScratchDir("ombxmodem") {}
  // Waits for a file the peer script writes when a transfer is over.
  bool wait_file(const std::string& name, int timeout_ms) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (fs::exists(at(name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Every byte value, in an order that changes along the file.
std::string content(size_t n, int seed) {
  std::string d(n, 0);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 37 + i / 256 + seed * 11) & 0xFF);
  return d;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string d(n, 0);
  for (auto& c : d) c = static_cast<char>(gen() & 0xFF);
  return d;
}

// A received file is the original and then less than a block of ^Z.
::testing::AssertionResult same_but_padding(const std::string& original, const std::string& copy) {
  if (copy.size() < original.size() || copy.compare(0, original.size(), original) != 0)
    return ::testing::AssertionFailure() << "copy of " << copy.size() << " bytes differs from the " << original.size()
                                         << "-byte original";
  if (copy.size() - original.size() >= 128) return ::testing::AssertionFailure() << "too much padding";
  for (size_t i = original.size(); i < copy.size(); i++)
    if (copy[i] != '\x1A') return ::testing::AssertionFailure() << "padding byte " << i << " is not ^Z";
  return ::testing::AssertionSuccess();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const char PREFIX = '\x1d';  // the console's prefix key for Z-100 keys

// Endings of a transfer, as shown.
const std::vector<std::string> RECEIVE_ENDS = {"File Received Successfully", "Terminating --", "KEYBOARD ABORT",
                                               "Cant open"};
const std::vector<std::string> SEND_ENDS = {"File send completed", "Terminating --", "Remote System Not Responding",
                                            "Cannot Open"};

struct Ombrel {
  PtySession pty;
  // Starts ombrel on the line in dir and waits for its start-up screen.
  // When ombrel sends, the clock runs at its normal rate: rx acknowledges
  // EOT only after a second of quiet, real time, and the answer to EOT
  // must be awaited longer than that however loaded the machine is.
  bool start(const Scratch& dir, const std::string& line, const char* clock = "1") {
    if (!pty.start({OMBREL_BINARY, "--line=" + line, "--console=h19", std::string("--clock=") + clock}, dir.path))
      return false;
    return pty.wait_for("Verified Transfer", 10000);
  }
  // The first of the texts to appear, or "" when none does in time.
  std::string wait_any(const std::vector<std::string>& texts, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      for (const auto& t : texts)
        if (pty.output.find(t) != std::string::npos) return t;
      pty.wait_for("\x01never", 50);
    }
    return "";
  }
  // Sets the XMODEM check mode from the configuration table (F2).
  bool use_crc() {
    pty.output.clear();
    pty.type(std::string(1, PREFIX) + "2");
    if (!pty.wait_for("Set Xmodem to CRC")) return false;
    pty.output.clear();
    pty.type("q");
    if (!pty.wait_for("Set Xmodem to CHECKSUM")) return false;
    pty.type("\r");
    return true;
  }
  // Presses F6 or F7 and types the name at the prompt.
  bool command(char key, const std::string& prompt, const std::string& name) {
    pty.output.clear();
    pty.type(std::string(1, PREFIX) + key);
    if (!pty.wait_for(prompt)) return false;
    pty.type(name + "\r");
    return true;
  }
};

// The peer script: for each n in turn, wait for go.n, run the peer on
// file n, leave its exit status in done.n (whole once it exists); then
// drain the line until it closes.
void write_peer(const Scratch& dir, const std::string& peer, size_t count) {
  dir.write("peer.sh",
            "n=0\n"
            "while [ $n -lt " +
                std::to_string(count) +
                " ]; do\n"
                "  while [ ! -e go.$n ]; do sleep 0.01; done\n"
                "  " +
                peer +
                " 2>peer.$n.log; echo $? > done.$n.tmp; mv done.$n.tmp done.$n\n"
                "  n=$((n+1))\n"
                "done\n"
                "exec cat >/dev/null\n");
}

// A host on the loopback that runs the peer script on the one connection
// it takes; its port, or "" when it did not start.
std::string tcp_host(const Scratch& dir) {
  dir.write("host.py",
            "import socket, subprocess\n"
            "srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen(1)\n"
            "open('port.tmp', 'w').write(str(srv.getsockname()[1]))\n"
            "import os; os.rename('port.tmp', 'port')\n"
            "srv.settimeout(60)\n"
            "conn, _ = srv.accept()\n"
            "subprocess.run(['sh', 'peer.sh'], stdin=conn, stdout=conn)\n");
  std::string cmd = "cd '" + dir.path + "' && (timeout 300 python3 host.py >host.log 2>&1 &)";
  if (std::system(cmd.c_str()) != 0 || !dir.wait_file("port", 10000)) return "";
  return dir.read("port");
}

struct Case {
  const char* name;
  bool ombrel_sends;
  bool crc;          // the receiver asks for CRC (F2 sets it before F6)
  const char* peer;  // run with $n set; files in.$n / out.$n
  const char* line;  // pipe: or exec:, or modem (dialled to a tcp host)
};

const size_t sizes[] = {0, 1, 127, 128, 129, 16128, 16129, 300 * 1024};

class Lrzsz : public ::testing::TestWithParam<Case> {};

// Types F6 or F7 for transfer n, lets the peer start and waits for the
// ending; the ending shown ("" when none came in time).
std::string transfer(Ombrel& o, const Scratch& dir, const Case& c, const std::string& n) {
  if (c.ombrel_sends) {
    if (!o.command('7', "File to Send  ==>  ", "in." + n) || !o.pty.wait_for("Synchronizing")) return "";
    dir.write("go." + n, "");
    std::string end = o.wait_any(SEND_ENDS, 120000);
    EXPECT_NE(o.pty.output.find(c.crc ? "CRC Transfer Requested" : "Checksum Transfer Requested"), std::string::npos);
    EXPECT_EQ(end, SEND_ENDS[0]) << o.pty.output;
    return end;
  }
  if (!o.command('6', "File to download into ==>  ", "out." + n)) return "";
  dir.write("go." + n, "");
  std::string end = o.wait_any(RECEIVE_ENDS, 120000);
  EXPECT_EQ(end, RECEIVE_ENDS[0]) << o.pty.output;
  return end;
}

TEST_P(Lrzsz, EverySizeArrivesWhole) {
  const Case& c = GetParam();
  if (!have_program("sx")) GTEST_SKIP() << "lrzsz is not installed";
  Scratch dir;
  std::vector<std::string> originals;
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string data = i + 1 == std::size(sizes) ? random_bytes(sizes[i], 7) : content(sizes[i], static_cast<int>(i));
    originals.push_back(data);
    dir.write("in." + std::to_string(i), data);
  }
  write_peer(dir, c.peer, std::size(sizes));
  Ombrel o;
  if (std::string(c.line) == "modem") {
    ASSERT_TRUE(have_program("python3")) << "python3 is needed for the tcp host";
    ASSERT_TRUE(o.start(dir, "modem")) << o.pty.output;
    std::string port = tcp_host(dir);
    ASSERT_FALSE(port.empty()) << dir.read("host.log");
    o.pty.type("ATDT tcp:127.0.0.1:" + port + "\r");
    ASSERT_TRUE(o.pty.wait_for("CONNECT")) << o.pty.output;
  } else {
    ASSERT_TRUE(o.start(dir, std::string(c.line) + "sh peer.sh")) << o.pty.output;
  }
  if (c.crc && !c.ombrel_sends) {
    ASSERT_TRUE(o.use_crc()) << o.pty.output;
  }
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string n = std::to_string(i);
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(sizes[i]));
    transfer(o, dir, c, n);
    ASSERT_TRUE(dir.wait_file("done." + n, 10000)) << dir.read("peer." + n + ".log");
    EXPECT_EQ(dir.read("done." + n), "0\n") << dir.read("peer." + n + ".log");
    EXPECT_TRUE(same_but_padding(originals[i], dir.read("out." + n)));
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(OmbrelXmodem, Lrzsz,
                         ::testing::Values(Case{"SxToF6Checksum", false, false, "sx -q in.$n", "pipe:"},
                                           Case{"SxToF6Crc", false, true, "sx -q in.$n", "pipe:"},
                                           Case{"SxOnAPtyToF6Crc", false, true, "sx -q in.$n", "exec:"},
                                           Case{"SxOverTheModemToF6Crc", false, true, "sx -q in.$n", "modem"},
                                           Case{"F7ToRx", true, false, "rx -q out.$n", "pipe:"},
                                           Case{"F7OverTheModemToRxCrc", true, true, "rx -q -c out.$n", "modem"},
                                           Case{"F7ToRxCrc", true, true, "rx -q -c out.$n", "pipe:"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A relay between ombrel and the peer that changes the bytes at the given
// offsets of each direction: the transfer ends byte-exact, and every
// corrupted block or answer was refused and sent again.
struct Corrupted {
  Case c;
  const char* to_ombrel;  // offsets, comma-separated
  const char* from_ombrel;
};

class LrzszThroughANoisyRelay : public ::testing::TestWithParam<Corrupted> {};

TEST_P(LrzszThroughANoisyRelay, EndsByteExact) {
  const Corrupted& k = GetParam();
  if (!have_program("sx") || !have_program("python3")) GTEST_SKIP() << "lrzsz or python3 is not installed";
  Scratch dir;
  std::string data = random_bytes(64 * 1024, 11);
  dir.write("in.0", data);
  write_peer(dir, k.c.peer, 1);
  dir.write("relay.py",
            "import os, socket, subprocess, sys, select\n"
            "to_ombrel = {int(x) for x in sys.argv[1].split(',')}\n"
            "from_ombrel = {int(x) for x in sys.argv[2].split(',')}\n"
            "mine, theirs = socket.socketpair()\n"
            "peer = subprocess.Popen(['sh', 'peer.sh'], stdin=theirs, stdout=theirs)\n"
            "theirs.close()\n"
            "count = {0: 0, mine.fileno(): 0}\n"
            "def spoil(data, start, at):\n"
            "    b = bytearray(data)\n"
            "    for i in range(len(b)):\n"
            "        if start + i in at: b[i] ^= 0x55\n"
            "    return bytes(b)\n"
            "fds = [0, mine.fileno()]\n"
            "while len(fds) == 2:\n"
            "    for fd in select.select(fds, [], [])[0]:\n"
            "        data = os.read(fd, 65536)\n"
            "        if not data:\n"
            "            fds.remove(fd)\n"
            "            continue\n"
            "        if fd == 0:\n"
            "            mine.sendall(spoil(data, count[0], from_ombrel))\n"
            "        else:\n"
            "            os.write(1, spoil(data, count[fd], to_ombrel))\n"
            "        count[fd] += len(data)\n"
            "peer.kill()\n");
  Ombrel o;
  // Refused blocks cost waits of ours: scaled down where nothing else waits on real time.
  ASSERT_TRUE(o.start(dir, std::string("pipe:python3 relay.py ") + k.to_ombrel + " " + k.from_ombrel,
                      k.c.ombrel_sends ? "1" : "0.5"))
      << o.pty.output;
  if (k.c.crc && !k.c.ombrel_sends) {
    ASSERT_TRUE(o.use_crc()) << o.pty.output;
  }
  std::string end = transfer(o, dir, k.c, "0");
  ASSERT_TRUE(dir.wait_file("done.0", 30000));
  EXPECT_EQ(dir.read("done.0"), "0\n") << dir.read("peer.0.log");
  EXPECT_TRUE(same_but_padding(data, dir.read("out.0")));
  // Each corruption cost at least one refused block or answer.
  EXPECT_GE(count_of(o.pty.output, k.c.ombrel_sends ? "Error on Sector" : "Error on sector"), 1) << o.pty.output;
}

INSTANTIATE_TEST_SUITE_P(
    OmbrelXmodem, LrzszThroughANoisyRelay,
    ::testing::Values(
        // From sx: a data byte, a block number, a check byte, a header;
        // to sx: one ACK.
        Corrupted{{"SxToF6Crc", false, true, "sx -q in.$n", "pipe:"}, "100,2661,5452,9310", "20"},
        // To rx: data bytes; from rx: two ACKs.
        Corrupted{{"F7ToRxCrc", true, true, "rx -q -c out.$n", "pipe:"}, "30,200", "500,13332,40000"}),
    [](const ::testing::TestParamInfo<Corrupted>& info) { return std::string(info.param.c.name); });

}  // namespace
