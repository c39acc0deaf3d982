// Text upload (F5) and block download (shift F4) against a scripted line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ombrel/capture/text_transfer.h"
#include "tests/ombrel/ombrel_fixture.h"

namespace {

const char XON = 0x11;
const char XOFF = 0x13;

class TextTransfer : public OmbrelTest {
 protected:
  std::string upload(const std::string& keys) {
    s->keys = keys;
    upload_text();
    return s->sent;
  }
  void download(const std::string& keys) {
    s->keys = keys;
    block_download();
  }
  // The bytes sent with our own XON/XOFF left out.
  std::string sent_text() const {
    std::string t = s->sent;
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == XON || c == XOFF; }), t.end());
    return t;
  }
};

TEST_F(TextTransfer, UploadSendsLinesEndingInCarriageReturn) {
  struct Case {
    std::string file;
    std::string sent;
  } cases[] = {
      {"one\r\ntwo\r\n", "one\rtwo\r"},
      {"one\ntwo\n", "onetwo"},  // LF only: one long line
      {"a\x1a"
       "b\x1a\x1a",
       "ab"},
      {"\xc1\xe2\r", "Ab\r"},  // bit 7 cleared
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    drive->write("up.txt", c.file);
    s->sent.clear();
    s->screen.clear();
    EXPECT_EQ(upload("up.txt\r"), c.sent);
    EXPECT_EQ(s->screen, "\r\nFILENAME TO UPLOAD  ( or CR to quit )  ==> up.txt\r\n\a");
  }
}

TEST_F(TextTransfer, UploadReadsInChunksOf32256Bytes) {
  auto without_lf = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), '\n'), t.end());
    return t;
  };
  for (size_t size : {32255u, 32256u, 32257u}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    for (size_t i = 80; i < size; i += 81) body[i] = '\n';
    body.back() = 'z';
    drive->write("big.txt", body);
    // The host is held while the next chunk is read; a file of exactly
    // one chunk is read a second time, which gives nothing.
    std::string expected = without_lf(body.substr(0, 32256));
    if (size >= 32256) expected += std::string(1, XOFF) + XON + without_lf(body.substr(32256));
    s->sent.clear();
    EXPECT_EQ(upload("big.txt\r"), expected);
  }
}

TEST_F(TextTransfer, UploadHeldByTheHostsXoffUntilItsXon) {
  drive->write("up.txt", "abc\r\n");
  s->remote = std::string("hi") + XOFF;
  s->timed_remote = {{5000000, std::string("ok") + XON}};
  std::vector<long long> at;
  s->on_send = [&](Scripted& sc, uint8_t) { at.push_back(sc.waited_us); };
  EXPECT_EQ(upload("up.txt\r"), "abc\r");
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[0], 5000000);  // nothing went before the XON
  // What the host sends is shown, its XON and XOFF never.
  EXPECT_NE(s->screen.find("hiok"), std::string::npos);
  EXPECT_EQ(s->screen.find(XON), std::string::npos);
  EXPECT_EQ(s->screen.find(XOFF), std::string::npos);
}

TEST_F(TextTransfer, UploadHoldsTheHostWhileMoreThan128BytesWait) {
  drive->write("up.txt", "abc");
  s->remote = std::string(200, '.');
  EXPECT_EQ(upload("up.txt\r"), std::string(1, XOFF) + XON + "abc");  // one XOFF
  EXPECT_EQ(term_state.xoff_sent, 0);
  EXPECT_NE(s->screen.find(std::string(200, '.')), std::string::npos);
}

TEST_F(TextTransfer, UploadStopsWithAMessageWhenTheLineIsGone) {
  drive->write("up.txt", "abc\r\n");
  // Gone after the first byte, and gone while held by the host's XOFF.
  s->on_send = [](Scripted& sc, uint8_t) { sc.line_gone = true; };
  EXPECT_EQ(upload("up.txt\r"), "a");
  EXPECT_NE(s->screen.find("\r\nLINE GONE -- UPLOAD STOPPED\r\n"), std::string::npos) << s->screen;

  s->sent.clear();
  s->screen.clear();
  s->on_send = nullptr;
  s->line_gone = false;
  s->remote = std::string(1, XOFF);
  s->on_wait = [](Scripted& sc, long) { sc.line_gone = true; };
  EXPECT_EQ(upload("up.txt\r"), "");
  EXPECT_NE(s->screen.find("LINE GONE -- UPLOAD STOPPED"), std::string::npos) << s->screen;
}

TEST_F(TextTransfer, UploadEndsAtCarriageReturn) {
  drive->write("up.txt", "abc\r\n");
  // A key typed as a byte is about to go: the abort message.
  EXPECT_EQ(upload("up.txt\r\r"), "");
  EXPECT_NE(s->screen.find("\r\nKEYBOARD ABORT DETECTED\r\n\a"), std::string::npos);
  EXPECT_TRUE(s->keys.empty());

  // Other keys are dropped and the text goes on.
  s->sent.clear();
  EXPECT_EQ(upload("up.txt\rqq"), "abc\r");

  // Held by the host: CR ends it without a message.
  s->sent.clear();
  s->screen.clear();
  s->remote = std::string(1, XOFF);
  s->timed_remote = {{3000000, "\r"}};
  s->on_wait = [](Scripted& sc, long) {
    if (sc.waited_us >= 2000000 && sc.keys.empty() && !sc.timed_remote.empty()) sc.keys = "\r";
  };
  EXPECT_EQ(upload("up.txt\r"), "");
  EXPECT_EQ(s->screen.find("ABORT"), std::string::npos);
  EXPECT_EQ(s->screen.substr(s->screen.size() - 1), "\a");
}

// The scripted line's status, reporting the line gone for good.
StatusEntry scripted_aux_status;
uint16_t gone_aux_status(uint8_t f, uint8_t sub, uint8_t* data) {
  uint16_t status = scripted_aux_status(f, sub, data);
  return f == 2 && sub == 0 ? status | STATUS_LINE_GONE : status;
}

TEST_F(TextTransfer, TransfersStopWaitingWhenTheLineIsGoneForGood) {
  scripted_aux_status = device_vectors.aux_status;
  device_vectors.aux_status = gone_aux_status;
  // Held by an XOFF that no XON can follow.
  drive->write("up.txt", "abc");
  s->remote = std::string(1, XOFF);
  EXPECT_EQ(upload("up.txt\r"), "");
  // No byte and no key can come.
  download("got.txt\rcmd\r");
  EXPECT_EQ(sent_text(), "cmd\r");
  EXPECT_TRUE(drive->exists("got.txt"));
  EXPECT_LT(s->waited_us, 60000000);
  device_vectors.aux_status = scripted_aux_status;
}

TEST_F(TextTransfer, UploadEchoesLocallyWithLineFeeds) {
  drive->write("up.txt", "ab\r\ncd\n");
  term_config.local_echo = 1;
  s->screen.clear();
  EXPECT_EQ(upload("up.txt\r"), "ab\rcd");
  EXPECT_NE(s->screen.find("up.txt\r\nab\r\ncd\a"), std::string::npos);
}

TEST_F(TextTransfer, UploadNameErrors) {
  EXPECT_EQ(upload("\r"), "");
  EXPECT_NE(s->screen.find("\r\n(Back in Terminal Mode)\r\n\a"), std::string::npos);
  EXPECT_EQ(upload("gone.txt\r"), "");
  EXPECT_NE(s->screen.find("\r\nCant Open gone.txt\r\n\a"), std::string::npos);
}

// ---- block download ----

TEST_F(TextTransfer, DownloadDropsTheEchoedCommand) {
  struct Case {
    int local_echo;
    std::string remote;
    std::string recorded;
  } cases[] = {
      {0, "type x\r\nline one\r\n", "line one\r\n"},  // length + 2 dropped
      {0, "TYPE Xline one", "ne one"},                // the count, whatever the bytes
      {1, "line one\r\n", "line one\r\n"},            // our own echo: nothing dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    std::filesystem::remove(drive->path + "/got.txt");
    term_config.local_echo = static_cast<int16_t>(c.local_echo);
    s->sent.clear();
    s->remote = c.remote;
    download("got.txt\rtype x\r");
    EXPECT_EQ(sent_text(), "type x\r");
    EXPECT_EQ(drive->read("got.txt"), c.recorded);
  }
}

TEST_F(TextTransfer, DownloadEchoSkipIsBounded) {
  // The host echoes only "ty" and sends its text ten seconds later: the
  // skip gives up after a few seconds of silence and the text is whole.
  s->remote = "ty";
  s->timed_remote = {{10000000, "DATA\r\n"}};
  download("got.txt\rtype x\r");
  EXPECT_EQ(drive->read("got.txt"), "DATA\r\n");
  EXPECT_GE(s->waited_us, 10000000);
  EXPECT_LT(s->waited_us, 15000000);

  // A key during the skip ends it too; the key goes to the host.
  s->sent.clear();
  long long start = s->waited_us;
  s->timed_remote = {{start + 500000, "more"}};
  bool typed = false;
  s->on_wait = [&typed](Scripted& sc, long) {
    if (!typed) sc.keys = "k", typed = true;  // typed while the skip waits
  };
  download("got2.txt\rtype x\r");
  EXPECT_EQ(drive->read("got2.txt"), "more");
  EXPECT_EQ(sent_text(), "type x\rk");
}

TEST_F(TextTransfer, DownloadSendsTypedKeysAndEndsAtEscape) {
  term_config.local_echo = 1;
  s->remote = "first ";
  // The host keeps sending, a byte every tenth of a second.
  for (int i = 1; i <= 100; i++) s->timed_remote.push_back({i * 100000LL, "."});
  int typed = 0;
  s->on_wait = [&typed](Scripted& sc, long) {
    if (typed == 0 && sc.waited_us >= 300000)
      sc.keys = "ab", typed = 1;
    else if (typed == 1 && sc.keys.empty() && sc.waited_us >= 500000)
      sc.keys = "\x1b", typed = 2;
  };
  download("got.txt\rcmd\r");
  EXPECT_EQ(sent_text(), "cmd\rab");
  std::string got = drive->read("got.txt");
  EXPECT_EQ(got.substr(0, 6), "first ");
  EXPECT_GT(got.size(), 6u);
  EXPECT_LT(got.size(), 6u + 20u);  // over soon after Escape, not after the host's last byte
  EXPECT_LT(s->waited_us, 2000000);
}

// An existing file is told with its size; named again, it is appended to.
TEST_F(TextTransfer, DownloadAppendsToAnExistingFileNamedAgain) {
  term_config.local_echo = 1;
  drive->write("log.txt", "old\r\n");
  s->remote = "new\r\n";
  download("log.txt\rlog.txt\rcmd\r");
  EXPECT_EQ(drive->read("log.txt"), "old\r\nnew\r\n");
  EXPECT_EQ(s->screen.find("\r\nFile to Download into  ==>  log.txt\r\n"
                           "appending to log.txt, 5 bytes (the same name again appends)\r\n"
                           "\r\nFile to Download into  ==>  log.txt\r\n"),
            0u)
      << s->screen;
}

// The echo is dropped however slowly it comes, as long as no byte of it
// is more than a few seconds behind the one before.
TEST_F(TextTransfer, DownloadDropsASlowEcho) {
  struct Case {
    const char* name;
    std::vector<std::pair<long long, std::string>> remote;
  } cases[] = {
      {"2 s late", {{2000000, "type x\r\n"}, {2100000, "DATA\r\n"}}},
      {"a byte every 2 s", {{2000000, "ty"}, {4000000, "pe x"}, {6000000, "\r\n"}, {6100000, "DATA\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    s->timed_remote = c.remote;
    download("got.txt\rtype x\r");
    EXPECT_EQ(drive->read("got.txt"), "DATA\r\n");
  }
}

// More than 128 waiting bytes hold the host; it is released when fewer
// than 6 wait as a byte is taken (4 left behind it), and again after the
// block is written.
TEST_F(TextTransfer, DownloadHoldsAbove128WaitingAndReleasesBelow6) {
  using Flow = std::vector<std::pair<char, size_t>>;
  struct Case {
    size_t queued;
    Flow flow;
  } cases[] = {
      {200, {{XOFF, 200}, {XON, 4}, {XOFF, 0}, {XON, 0}}},
      {129, {{XOFF, 129}, {XON, 4}, {XOFF, 0}, {XON, 0}}},
      {128, {{XOFF, 0}, {XON, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    SetUp();
    term_config.local_echo = 1;
    s->remote = std::string(c.queued, 'x');
    Flow flow;
    s->on_send = [&](Scripted& sc, uint8_t b) {
      if (b == XON || b == XOFF) flow.push_back({static_cast<char>(b), sc.remote.size()});
    };
    download("got.txt\rcmd\r");
    EXPECT_EQ(flow, c.flow);
    EXPECT_EQ(drive->read("got.txt"), std::string(c.queued, 'x'));
  }
}

TEST_F(TextTransfer, DownloadEndsAfter5000SilentPollsWithTheBlockWritten) {
  term_config.local_echo = 1;
  s->remote = "abc";
  std::vector<std::pair<long long, uint8_t>> sends;
  s->on_send = [&](Scripted& sc, uint8_t b) { sends.push_back({sc.waited_us, b}); };
  download("got.txt\rcmd\r");
  EXPECT_EQ(drive->read("got.txt"), "abc");
  ASSERT_GE(sends.size(), 2u);
  // XOFF after 5000 empty polls of 150 us, XON after the write, which
  // follows 1999 polls of draining.
  EXPECT_EQ(sends[sends.size() - 2].second, XOFF);
  EXPECT_EQ(sends.back().second, XON);
  EXPECT_NEAR(sends[sends.size() - 2].first, 5000 * 150, 2 * 150);
  EXPECT_NEAR(sends.back().first - sends[sends.size() - 2].first, 1999 * 150, 2 * 150);
  EXPECT_NE(s->screen.find("abc"), std::string::npos);
}

TEST_F(TextTransfer, DownloadWritesFullBlocksBehindXoffAndLosesNothing) {
  term_config.local_echo = 1;
  std::string body;
  for (int i = 0; body.size() < 70000; i++) body += "line " + std::to_string(i) + "\r\n";
  s->remote = body;
  std::vector<size_t> written_at_xon;
  s->on_send = [&](Scripted&, uint8_t b) {
    if (b == XON) written_at_xon.push_back(drive->read("got.txt").size());
  };
  download("got.txt\rcmd\r");
  EXPECT_EQ(drive->read("got.txt"), body);
  // The file grows only in blocks, 32256 at most each.
  ASSERT_GE(written_at_xon.size(), 3u);
  std::vector<size_t> grown;
  size_t before = 0;
  for (size_t w : written_at_xon)
    if (w != before) grown.push_back(w - before), before = w;
  EXPECT_EQ(grown.front(), 32256u);
  for (size_t g : grown) EXPECT_LE(g, 32256u);
}

TEST_F(TextTransfer, DownloadShortWriteKeepsTheBlocksWrittenAndReleasesTheHost) {
  // Files of this process may not grow beyond 40000 bytes for a while.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 40000) GTEST_SKIP();
  struct rlimit small = saved;
  small.rlim_cur = 40000;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  term_config.local_echo = 1;
  std::string body;
  for (int i = 0; body.size() < 70000; i++) body += "line " + std::to_string(i) + "\r\n";
  s->remote = body;
  download("got.txt\rcmd\r");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(drive->read("got.txt"), body.substr(0, 40000));
  EXPECT_NE(s->screen.find("\r\nNo  Disk  Space  \a\r\n"), std::string::npos);
  EXPECT_EQ(s->sent.back(), XON);
  EXPECT_EQ(term_state.xoff_sent, 0);
}

TEST_F(TextTransfer, DownloadNameErrors) {
  download("\r");
  EXPECT_NE(s->screen.find("\r\n(Back in Terminal Mode)\r\n"), std::string::npos);
  download("nodir\\x.txt\r");
  EXPECT_NE(s->screen.find("\r\n\tCannot Open nodir\\x.txt\r\n"), std::string::npos);
  // A file that exists but cannot be written is neither truncated nor
  // replaced.
  drive->write("locked.txt", "precious");
  chmod((drive->path + "/locked.txt").c_str(), 0444);
  download("locked.txt\r");
  chmod((drive->path + "/locked.txt").c_str(), 0644);
  EXPECT_NE(s->screen.find("\r\n\tCannot Open locked.txt\r\n"), std::string::npos);
  EXPECT_EQ(drive->read("locked.txt"), "precious");
  EXPECT_EQ(s->sent, "");
  EXPECT_EQ(s->screen.find("Enter Download Command"), std::string::npos);
}

}  // namespace
