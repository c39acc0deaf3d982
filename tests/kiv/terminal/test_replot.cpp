// The replot viewer on fixture rings, its keys scripted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/replot.h"
#include "kiv/terminal/terminal.h"
#include "tests/support/scripted.h"

namespace {

uint8_t ring[8192];
const std::string CLEAR =
    "\x1b"
    "E"
    "\x1b"
    "y1"
    "\x1b"
    "w";
constexpr long long GIVE_UP_US = 3600LL * 1000000;

// "Lnn\n" for lines first..last.
std::string lines(int first, int last) {
  std::string text;
  char line[16];
  for (int i = first; i <= last; i++) {
    snprintf(line, sizeof line, "L%02d\n", i);
    text += line;
  }
  return text;
}

class Replot : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  bool gave_up = false;

  void SetUp() override { use_ring(sizeof ring); }
  void TearDown() override { uninstall_scripted(); }

  void use_ring(unsigned size) {
    s = &install_scripted();
    set_option_defaults();
    clear_command_options();
    close_transmit_file();
    memset(ring, 0, sizeof ring);
    capture.area = ring;
    capture.area_size = size;
    capture.buf_start = ring;
    capture.buf_end = ring + size;
    reset_capture();
    term = TerminalState{};
    gave_up = false;
  }

  // Stores received text as terminal mode does, all of it shown.
  void receive(const std::string& text) {
    for (char c : text) {
      *capture.write_pos = static_cast<uint8_t>(c);
      if (++capture.write_pos == capture.buf_end) {
        capture.write_pos = capture.buf_start;
        capture.wrapped = 1;
      }
    }
    capture.display_pos = capture.write_pos;
    capture.disk_pos = capture.write_pos;
  }

  // Runs the viewer; each group of keys is typed when it next waits for a
  // key (a key typed while a page is written acts at once). "o" takes its
  // search line in the same group.
  std::string run(int n, const std::vector<std::string>& groups, const std::string& typed_ahead = "") {
    size_t next = 0;
    s->keys = typed_ahead;
    s->on_wait = [&](Scripted& sc, long) {
      if (!sc.keys.empty()) return;
      if (next < groups.size()) {
        sc.keys = groups[next++];
      } else if (sc.waited_us > GIVE_UP_US) {
        gave_up = true;
        sc.keys = "q";
      }
    };
    s->screen.clear();
    EXPECT_EQ(replot(n), 2);
    EXPECT_FALSE(gave_up) << "the viewer wanted more keys";
    EXPECT_EQ(next, groups.size()) << "keys left over";
    EXPECT_EQ(s->keys, "") << "keys left over";
    s->on_wait = nullptr;
    return s->screen;
  }

  // One key per wait.
  std::string run(int n, const std::string& keys) {
    std::vector<std::string> groups;
    for (char k : keys) groups.emplace_back(1, k);
    return run(n, groups);
  }

  // The screen without the 25th-line writes.
  static std::string without_status(std::string screen) {
    for (size_t at; (at = screen.find("\x1bx1")) != std::string::npos;) {
      size_t end = screen.find("\x1bk", at);
      screen.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    return screen;
  }

  // What the last page showed.
  static std::string last_page(const std::string& screen) {
    std::string text = without_status(screen);
    size_t at = text.rfind(CLEAR);
    return at == std::string::npos ? text : text.substr(at + CLEAR.size());
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(Replot, KeysPageThroughTheRing) {
  struct {
    int n;
    const char* keys;
    std::string page;
  } cases[] = {
      {0, "q", lines(0, 22)},                                      // 23 lines from the oldest byte
      {0, " q", lines(23, 43)},                                    // the next page holds 21
      {0, "  bq", lines(0, 22)},                                   // back to the oldest
      {0, " hq", "\n" + lines(2, 23)},                             // back 22 lines
      {0, " pq", "\n" + lines(23, 44)},                            // back 1 line
      {0, "jq", lines(0, 23)},                                     // one more line, no clearing
      {0, "J\nq", lines(0, 24)},                                   // either case, and LF, act as j
      {5, "q", "\n" + lines(56, 59)},                              // n line ends before the newest
      {47, "q", "\n" + lines(14, 35)},  {100, "q", lines(0, 22)},  // more than the ring holds
  };
  for (auto& c : cases) {
    use_ring(sizeof ring);
    receive(lines(0, 59));
    EXPECT_EQ(last_page(run(c.n, c.keys)), c.page) << c.n << " " << c.keys;
  }
}

TEST_F(Replot, FirstPageStartsThreeLinesAboveTheMarkAfter22Lines) {
  for (uint16_t since : {22, 21}) {
    use_ring(sizeof ring);
    receive(lines(0, 9));
    term.mark = capture.write_pos;
    receive(lines(10, 39));
    term.lines_since_key = since;
    std::string page = last_page(run(47, "q"));
    EXPECT_EQ(page, since == 22 ? "\n" + lines(8, 29) : lines(0, 22)) << since;
  }
}

TEST_F(Replot, EscCountsAsALine) {
  std::string esc_lines;
  for (int i = 0; i < 30; i++)
    esc_lines +=
        "\x1b"
        "A" +
        std::string(1, static_cast<char>('a' + i % 26));
  receive(esc_lines);
  std::string screen = run(0, " q");
  std::string text = without_status(screen);
  size_t second = text.rfind(CLEAR);
  size_t first = text.rfind(CLEAR, second - 1);
  std::string page1 = text.substr(first + CLEAR.size(), second - first - CLEAR.size());
  EXPECT_EQ(page1, esc_lines.substr(0, 23 * 3));
  EXPECT_EQ(last_page(screen), esc_lines.substr(23 * 3));
  EXPECT_EQ(last_page(run(3, "q")), esc_lines.substr(27 * 3));  // going back counts them too
}

TEST_F(Replot, XShowsTheLast96LinesAndLeavesWithoutAPrompt) {
  receive(lines(0, 99) + lines(0, 99));
  std::string screen = run(0, "x");
  EXPECT_EQ(last_page(screen), "\n" + lines(5, 99));  // 96 line ends back
  EXPECT_EQ(count(screen, "Replot cmd?"), 1);
}

TEST_F(Replot, XOnAWrappedRingStopsAtTheOldestByte) {
  use_ring(100);
  receive(lines(0, 49));  // 200 bytes through a 100-byte ring
  ASSERT_EQ(capture.wrapped, 1);
  EXPECT_EQ(last_page(run(0, "x")), "25\n" + lines(26, 49));
  EXPECT_EQ(last_page(run(0, "q")), "25\n" + lines(26, 47));
}

TEST_F(Replot, ZDiscardsTheRestAndLaterTextFollowsTheCursor) {
  receive(lines(0, 59));
  run(0, "z");
  uint8_t* cursor = ring + lines(0, 22).size();
  EXPECT_EQ(capture.write_pos, cursor);
  EXPECT_EQ(capture.display_pos, cursor);
  EXPECT_EQ(capture.disk_pos, cursor);  // written text beyond it is not written again
  EXPECT_EQ(last_page(run(0, "q")), lines(0, 22));

  s->remote = "NEW\n";
  s->screen.clear();
  s->on_wait = [](Scripted& sc, long) {
    if (sc.keys.empty()) sc.keys = "\x1bL";
  };
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(s->screen.find("L23"), std::string::npos);
  EXPECT_NE(s->screen.find("NEW"), std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cursor), 4), "NEW\n");
}

TEST_F(Replot, KKillsTheBuffer) {
  receive(lines(0, 59));
  std::string screen = run(0, "k");
  EXPECT_EQ(capture.write_pos, capture.buf_start);
  EXPECT_EQ(capture.wrapped, 0);
  EXPECT_EQ(screen.substr(screen.size() - 2),
            "\x1b"
            "E");
}

TEST_F(Replot, SearchFindsTextCaseBlindAndAFailedSearchRingsTheBell) {
  struct {
    std::vector<std::string> keys;
    std::string page;
    int bells;
  } cases[] = {
      {{"ol45\r", "q"}, "\n" + lines(45, 59), 0},  // the match's line starts the page
      {{"oL45\r", "n", "q"}, lines(0, 22), 1},     // no second match
      {{"ozzz\r", "q"}, lines(0, 22), 1},
      {{"n", "q"}, lines(0, 22), 1},  // nothing to search for yet
      {{"ol45\r", "b", "oL4\r", "n", "q"}, "\n" + lines(41, 59), 0},
  };
  for (auto& c : cases) {
    use_ring(sizeof ring);
    receive(lines(0, 59));
    strcpy(reinterpret_cast<char*>(transfer_buffer), "l45");  // left by another user
    std::string screen = run(0, c.keys);
    EXPECT_EQ(last_page(screen), c.page) << c.keys[0];
    EXPECT_EQ(count(screen, "\a"), c.bells) << c.keys[0];
  }
}

TEST_F(Replot, AKeyTypedDuringAPageActsAtOnce) {
  receive(lines(0, 59));
  std::string screen = run(0, {"q"}, " ");
  // The space came after the first byte: the next page starts behind it.
  EXPECT_EQ(last_page(screen), "00\n" + lines(1, 20));
}

TEST_F(Replot, OtherKeysLeave) {
  for (const char* key : {"\x1b", "{", "\r", "1"}) {
    use_ring(sizeof ring);
    receive(lines(0, 59));
    run(0, key);
    EXPECT_EQ(capture.write_pos, ring + lines(0, 59).size()) << int(key[0]);
  }
}

TEST_F(Replot, EmptyRingPromptsAtOnce) {
  std::string screen = run(0, "q");
  EXPECT_EQ(last_page(screen), "");
  EXPECT_EQ(count(screen, "Replot cmd?"), 1);
}

TEST_F(Replot, IchrInTerminalModeStartsAboveWhereTheUserLastTyped) {
  receive(lines(0, 9));
  s->keys = "a";  // an ordinary key sets the mark
  int stage = 0;
  s->on_wait = [&](Scripted& sc, long) {
    if (!sc.keys.empty() || !sc.remote.empty()) return;
    switch (stage++) {
      case 0:
        sc.remote = lines(10, 39);
        break;
      case 1:
        sc.keys = "\x1b@";
        break;  // ICHR
      case 2:
        sc.keys = "q";
        break;  // leaves the viewer
      default:
        sc.keys = "\x1bL";
        break;  // leaves terminal mode
    }
  };
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(stage, 4);
  std::string page = last_page(s->screen);
  std::string expected = "\n" + lines(8, 29);
  EXPECT_EQ(page.substr(0, expected.size()), expected);
  EXPECT_EQ(page.find("L30"), std::string::npos);
}

}  // namespace
