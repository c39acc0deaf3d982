// The terminal loop pass by pass: received bytes, typed keys, flow control
// and the key table.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/ombrel/ombrel_fixture.h"
#include "tests/support/flood_host.h"
#include "tests/support/pty_session.h"

namespace {

const std::string E = "\x1b";
const char XOFF = 0x13, XON = 0x11;

class TerminalPass : public OmbrelTest {};

TEST_F(TerminalPass, ReceivedByteIsMaskedForEveryReader) {
  term_config.chat = 1;
  capture_store.capture_on = 1;
  term_state.printer_on = 1;
  s->remote = "\xC1";
  EXPECT_EQ(terminal_pass(), PASS_BUSY);
  EXPECT_EQ(s->screen, "A");
  EXPECT_EQ(s->sent, "A");
  EXPECT_EQ(s->printed, "A");
  ASSERT_EQ(capture_store.capture_count, 1);
  EXPECT_EQ(capture_store.capture_area[0], 0x41);
}

TEST_F(TerminalPass, KeysAndChatTable) {
  struct Case {
    const char* what;
    int chat, echo;
    std::string remote, keys;
    std::string screen, sent;
  } cases[] = {
      {"received CR in chat", 1, 1, "\r", "", "\r\n", "\r\n"},
      {"received CR without chat", 0, 0, "\r", "", "\r", ""},
      {"typed CR in chat", 1, 0, "", "\r", "", "\r\n"},
      {"typed CR in chat with echo", 1, 1, "", "\r", "\r\n", "\r\n"},
      {"typed CR with echo only", 0, 1, "", "\r", "\r\n", "\r"},
      {"typed byte goes out with 8 bits", 0, 0, "", "\xC1", "", "\xC1"},
      {"typed byte echoed", 0, 1, "", "x", "x", "x"},
      {"lone ESC is a typed byte", 0, 1, "", E, E, E},
      {"ESC and an unlisted letter go out, nothing shown", 0, 1, "", E + "A", "", E + "A"},
      {"ESC 1 E does nothing", 0, 1, "", E + "1E", "", ""},
      {"ESC 1 and any other letter does nothing", 0, 1, "", E + "1Z", "", ""},
      {"ESC 0 L goes out as ESC R", 0, 1, "", E + "0L", "", E + "R"},
      {"ESC 0 and 0xFF wraps", 0, 0, "", E + "0\xFF", "", E + "\x05"},
  };
  for (const Case& c : cases) {
    s->screen.clear();
    s->sent.clear();
    term_config.chat = static_cast<int16_t>(c.chat);
    term_config.local_echo = static_cast<int16_t>(c.echo);
    s->remote = c.remote;
    s->keys = c.keys;
    run_passes();
    EXPECT_EQ(s->screen, c.screen) << c.what;
    EXPECT_EQ(s->sent, c.sent) << c.what;
    EXPECT_TRUE(s->keys.empty()) << c.what;
  }
}

// Bytes already in the receive queue, as the platform's ring holds them
// (the status call's count stops at 255).
struct QueuedBytes {
  static constexpr size_t SIZE = 1 << 17;
  std::vector<uint8_t> data = std::vector<uint8_t>(SIZE);
  ReceiveRing saved = receive_ring;
  QueuedBytes() { receive_ring = {data.data(), SIZE - 1, 0, 0}; }
  ~QueuedBytes() { receive_ring = saved; }
  void add(size_t n) {
    for (size_t i = 0; i < n; i++) data[receive_ring.tail++ & receive_ring.mask] = 'x';
  }
  size_t left() const { return receive_ring.tail - receive_ring.head; }
};

// A burst that fits in a quarter of the queue (a full-screen program's
// redraw read at once) gets no flow control at all; a larger one holds the
// remote once, and XON follows when fewer than 6 wait.
TEST_F(TerminalPass, OnlyAQueueFillingPastAQuarterHoldsTheRemote) {
  struct Case {
    size_t queued;
    std::string sent;
  } cases[] = {
      {200, ""}, {4096, ""}, {16384, ""}, {16385, std::string(1, XOFF) + XON}, {60000, std::string(1, XOFF) + XON},
  };
  for (const Case& c : cases) {
    s->sent.clear();
    s->screen.clear();
    QueuedBytes queue;
    queue.add(c.queued);
    run_passes();
    EXPECT_EQ(s->sent, c.sent) << c.queued;
    EXPECT_EQ(s->screen, std::string(c.queued, 'x')) << c.queued;
    EXPECT_EQ(term_state.xoff_sent, 0) << c.queued;
  }
}

// A remote that goes on sending through the hold (the queue stays full)
// gets another XOFF after every 128 bytes taken, not one per byte; once
// nothing more comes, none.
TEST_F(TerminalPass, RemoteThatMissesTheXoffGetsItAgainEvery128Bytes) {
  QueuedBytes queue;
  queue.add(20000);
  for (int pass = 1; pass <= 896; pass++) {
    terminal_pass();
    queue.add(1);
  }
  // XOFF at passes 1, 129, ..., 769.
  EXPECT_EQ(s->sent, std::string(7, XOFF));
  // Pass 897 still answers the bytes that came after the last XOFF; then
  // the queue drains with the remote quiet.
  run_passes();
  EXPECT_EQ(s->sent, std::string(8, XOFF) + XON);
}

TEST_F(TerminalPass, XonWaitsForTheQueueToShrink) {
  QueuedBytes queue;
  queue.add(16385);
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  // No XON until fewer than 6 wait.
  while (queue.left() > 6) terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF) + XON);
}

// A transfer key while the loop holds the remote: the remote is released
// first, or a host that obeys XOFF would never answer the transfer.
TEST_F(TerminalPass, TransferKeysReleaseAHeldRemote) {
  for (const char* key : {"P", "Q", "W", "1D", "1F", "1G"}) {
    TearDown();
    SetUp();
    QueuedBytes queue;
    queue.add(20000);
    s->keys = E + key + "\r";
    terminal_pass();
    EXPECT_EQ(s->sent.substr(0, 2), std::string(1, XOFF) + XON) << key;
    EXPECT_EQ(term_state.xoff_sent, 0) << key;
  }
}

int busy_polls = 0;
uint16_t busy_printer(uint8_t, uint8_t, uint8_t*) {
  if (busy_polls > 0) {
    busy_polls--;
    return 0;
  }
  return PRINTER_READY;
}

TEST_F(TerminalPass, BusyPrinterHoldsTheRemoteUntilReady) {
  device_vectors.lst_status = busy_printer;
  term_state.printer_on = 1;
  s->remote = "ab";
  busy_polls = 1000;
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  EXPECT_EQ(s->printed, "a");
  // Still busy: the second byte sends no second XOFF, and no XON yet.
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  EXPECT_EQ(s->printed, "ab");
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF));
  busy_polls = 0;
  terminal_pass();
  EXPECT_EQ(s->sent, std::string(1, XOFF) + XON);
}

TEST_F(TerminalPass, PrinterSwitchTwice) {
  s->keys = E + "U";
  run_passes();
  s->remote = "p";
  run_passes();
  s->keys = E + "U";
  run_passes();
  s->remote = "q";
  run_passes();
  EXPECT_EQ(s->printed, "p");
  EXPECT_EQ(shown(), dos_text("\n\t*********  PRINTER  ON  **********\n") + "p" +
                         dos_text("\n\t*********  PRINTER OFF  **********\n") + "q");
}

TEST_F(TerminalPass, SmallKeysOfTheTable) {
  struct Case {
    const char* what;
    std::string keys;
    std::string screen;
  } cases[] = {
      {"HOME clears", E + "H", E + "E"},
      {"D CHR twice: labels on, then the 25th line off", E + "N" + E + "N",
       E + "j" + E + "x1" + E + "Y8 " + "   0 " + E + "pHNGUP" + E + "q  1 " + E + "pDIAL" + E + "q  2 " + E +
           "pCONFIG" + E + "q  3 " + E + "pPRNTR" + E + "q  4 " + E + "pDOWNLD" + E + "q  5 " + E + "pUPLOAD" + E +
           "q  6 " + E + "pV REC" + E + "q  7 " + E + "pV SEND" + E + "q  " + E + "k" + E + "y1"},
  };
  for (const Case& c : cases) {
    s->screen.clear();
    s->keys = c.keys;
    run_passes();
    EXPECT_EQ(s->screen, c.screen) << c.what;
  }
  EXPECT_EQ(term_state.labels_on, 0);
}

TEST_F(TerminalPass, BreakKeySendsABreak) {
  s->keys = E + "|";
  run_passes();
  ASSERT_FALSE(s->ports.empty());
  EXPECT_TRUE(s->sent.empty());
}

TEST_F(TerminalPass, DellineWithNothingCapturedEnds) {
  s->keys = E + "M";
  EXPECT_EQ(run_passes(), PASS_END);
  EXPECT_EQ(s->screen, E + "y1");
}

}  // namespace

namespace {

struct FloodDir : ScratchDir {
  FloodDir() : ScratchDir("ombflood") {}
};

// The built ombrel on a tcp: line to the flood host, the host's log of the
// flow control it read, once the whole text is on the screen.
std::string flood_ombrel(const std::vector<std::string>& options, double mb, int late_ms) {
  FloodDir dir;
  if (!make_flood_text(dir, mb)) return "no text";
  std::vector<std::string> host_options = options;
  host_options.insert(host_options.end(), {"--log", "host.log", "--answer"});
  FloodHost host;
  if (!host.listen(dir, host_options)) return "no host";
  PtySession ombrel;
  if (!ombrel.start({OMBREL_BINARY, "--line=tcp:127.0.0.1:" + host.port, "--console=h19"}, dir.path))
    return "no ombrel";
  // A console that is read late: ombrel falls behind and the queue fills.
  std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
  if (!ombrel.wait_for("END-OF-FLOOD", 60000)) return "no end: " + ombrel.output.substr(0, 300);
  ombrel.type("Q");
  if (!ombrel.wait_for("GOT-Q", 10000)) return "no answer";
  ombrel.kill_now(SIGKILL);
  return dir.read("host.log");
}

// A host that ombrel keeps up with (as a full-screen program's output)
// never gets a flow-control byte.
TEST(TerminalFlood, HostThatOmbrelKeepsUpWithGetsNoFlowControl) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  std::string log = flood_ombrel({"--rate", "100000"}, 0.2, 0);
  ASSERT_NE(log.find("DONE"), std::string::npos) << log;
  EXPECT_EQ(host_flow_bytes(log, "XOFF"), 0) << log;
  EXPECT_EQ(host_flow_bytes(log, "XON"), 0) << log;
}

// A flood that fills the queue while the console is slow holds the host;
// one that ignores the XOFF gets it again at most once per 128 bytes, not
// once per byte.
TEST(TerminalFlood, FloodThatIgnoresXoffGetsItAtABoundedRate) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  const double mb = 1;
  std::string log = flood_ombrel({"--ignore-xoff"}, mb, 500);
  ASSERT_NE(log.find("DONE"), std::string::npos) << log;
  int xoffs = host_flow_bytes(log, "XOFF");
  EXPECT_GE(xoffs, 1) << log.substr(0, 400);
  EXPECT_LE(xoffs, static_cast<int>(mb * 1024 * 1024 / 128) + 1) << log.substr(0, 400);
}

}  // namespace
