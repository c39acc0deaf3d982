/*
 * Runs terminal mode against a scripted line, keyboard, screen and printer and compares what each
 * of them received. The loop tests queue bytes in s->remote, let terminal_mode run until INSLINE
 * or the escape character ends it, then look at s->screen, s->sent and the capture file; the key
 * tests call term_key directly. The hooks on_wait and on_send play the host and the user from
 * inside the run, so they must type a leaving key at some point. Options, capture ring and term
 * state are global and last from one run to the next within a test, hence the resets inside the
 * case loops.
 */
#include <string>

#include "tests/kiv/terminal/terminal_fixture.h"

namespace {

const std::string INSLINE = "\033L";
// H19 sequences: enable the 25th line, save the cursor, move, erase to the end of the line,
// restore the cursor. ESC Y takes row and column offset by 31, so '8' (56) is row 25 and 'P' (80)
// is column 49.
const std::string LEAVE_FIELD = "\033x1\033j\033Y8P\033K\033k";

class TerminalLoop : public TerminalTest {
 protected:
  // What term_status writes in the present state.
  std::string status_now() {
    // term_status appends to the screen, so its output is whatever lies beyond the old length; the
    // screen is then put back as it was.
    std::string saved = s->screen;
    term_status();
    std::string status = s->screen.substr(saved.size());
    s->screen = saved;
    return status;
  }
  // Runs terminal mode with the remote's bytes waiting and INSLINE typed;
  // returns what was shown between the entry status and the leaving field.
  std::string shown(const std::string& remote, int* result = nullptr) {
    // Taken before the run and under the same options, since the status text depends on them and
    // terminal_mode must begin by writing exactly this.
    std::string entry = status_now();
    s->screen.clear();
    s->remote = remote;
    // The key is queued together with the remote's bytes, so callers that expect the whole text
    // also check that waiting input is shown before the key ends the loop.
    s->keys = INSLINE;
    int r = terminal_mode();
    if (result) *result = r;
    std::string screen = s->screen;
    EXPECT_EQ(screen.compare(0, entry.size(), entry), 0) << "entry status";
    screen.erase(0, entry.size());
    if (screen.size() >= LEAVE_FIELD.size() &&
        screen.compare(screen.size() - LEAVE_FIELD.size(), std::string::npos, LEAVE_FIELD) == 0)
      screen.erase(screen.size() - LEAVE_FIELD.size());
    return screen;
  }
};

TEST_F(TerminalLoop, DisplayTable) {
  // In the view rows a control character becomes ^ and the character 0x40 above it, and DEL
  // becomes ^?. At view 2 the byte 0x81 gives ~ for bit 7, then ^A for the remaining 0x01; at view
  // 1 0xC1 is plain A.
  struct Case {
    const char* what;
    void (*setup)();
    std::string remote;
    std::string screen;
  } cases[] = {
      {"plain text", nullptr, "Hi\r\n\x01\x7F", "Hi\r\n\x01\x7F"},
      {"view 1: controls as ^X, bit 7 dropped", [] { options.view_level = 1; }, "a\x01\x1B\x7F\xC1\r\n",
       "a^A^[^?A\r\n"},
      {"view 2: ~ marks bit 7", [] { options.view_level = 2; }, "\xC1\x81z", "~A~^Az"},
      {"FF without cis_mode is shown", nullptr, "\x0C", "\x0C"},
      {"FF with cis_mode clears the screen", [] { options.cis_mode = 0xFF; },
       "a\x0C"
       "b",
       "a\033Eb"},
      {"DC1 DC3 shown with no transmit file", nullptr, "\x11\x13", "\x11\x13"},
      {"ENQ without host_paced only shown", nullptr, "\x05", "\x05"},
  };
  for (const Case& c : cases) {
    // The previous row's setup must not leak into this one, and setup has to follow the defaults
    // or they would overwrite it.
    options = {};
    set_option_defaults();
    if (c.setup) c.setup();
    reset_capture();
    s->sent.clear();
    int r = 99;
    EXPECT_EQ(shown(c.remote, &r), c.screen) << c.what;
    EXPECT_EQ(r, 0) << c.what;
    EXPECT_EQ(s->sent, "") << c.what;
  }
}

TEST_F(TerminalLoop, LineFeedsCountAsLinesButAClearingFormFeedDoesNot) {
  shown("a\nb\x0C");
  EXPECT_EQ(term.lines_since_key, 2);
  options.cis_mode = 0xFF;
  shown("\n\x0C");
  // One and not three: the count starts afresh for the second run instead of adding to the first.
  EXPECT_EQ(term.lines_since_key, 1);
}

TEST_F(TerminalLoop, EchoSendsShownBytesBackWithAutoLineFeed) {
  options.echo = 0xFF;
  options.auto_lf = 0xFF;
  // The line feed added after CR is echoed as well, so the host gets the same three bytes plus LF
  // that the screen shows.
  EXPECT_EQ(shown("ok\r"), "ok\r\n");
  EXPECT_EQ(s->sent, "ok\r\n");
}

TEST_F(TerminalLoop, HostXonXoffSwitchGoWhileSending) {
  TempDrive drive;
  drive.write("UP.TXT", "");
  char name[] = "UP.TXT";
  // An open transmit file is what gives DC1 and DC3 their meaning here; with none open they are
  // merely shown, as in DisplayTable.
  ASSERT_EQ(open_transmit_file(name), 0);
  options.go = 0xFF;
  std::string screen = shown("\x13");
  EXPECT_EQ(options.go, 0);
  EXPECT_EQ(screen.find('\x13'), std::string::npos);
  EXPECT_NE(screen.find("Stopped by XOFF"), std::string::npos);
  screen = shown("\x11");
  EXPECT_NE(options.go, 0);
  EXPECT_EQ(screen.find('\x11'), std::string::npos);
}

TEST_F(TerminalLoop, HostPacedEnqIsShownAndAnswered) {
  options.host_paced = 0xFF;
  s->remote = "\x05";
  // INSLINE is typed only when the loop waits, by which time the ENQ has been taken from the line.
  s->on_wait = [](Scripted& sc, long) { sc.keys = INSLINE; };
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_NE(s->screen.find('\x05'), std::string::npos);
  EXPECT_EQ(s->sent, std::string(reinterpret_cast<const char*>(answerback_text), sizeof answerback_text));
}

TEST_F(TerminalLoop, XoffAfterExactlyTheRoomLeftThenXonOnceQuiet) {
  // XOFF is due when 2000 bytes of room remain: from a reset ring that is 31746 - 2000 = 29746
  // bytes. dump_capture leaves capacity - 1 free, so after it the XOFF comes one byte earlier, at
  // 29745. The write-out before the XON has the same effect, which is why both cases end with
  // capacity - 1 free.
  struct Case {
    bool dump_first;
    size_t xoff_after;
  } cases[] = {{false, 29746}, {true, 29745}};
  for (const Case& c : cases) {
    reset_capture();
    if (c.dump_first) dump_capture();
    const size_t total = 30000;
    size_t at_xoff = 0;
    int xons = 0;
    int wake_before_xon = 0;
    s->sent.clear();
    s->on_send = [&](Scripted& sc, uint8_t b) {
      // The bytes still in s->remote have not been read yet, so the difference is how many kiv
      // took before it sent XOFF.
      if (b == 0x13) at_xoff = total - sc.remote.size();
      if (b == 0x11) {
        xons++;
        wake_before_xon = sc.last_wake;
        // Typed from within the XON, so terminal mode cannot end while the host is still held.
        sc.keys = INSLINE;
      }
    };
    s->remote = std::string(total, 'x');
    EXPECT_EQ(terminal_mode(), 0);
    EXPECT_EQ(at_xoff, c.xoff_after);
    EXPECT_EQ(xons, 1);
    // The quiet wait before the release tells the platform the host is held.
    EXPECT_EQ(wake_before_xon, WAKE_ANY | WAKE_HELD);
    EXPECT_EQ(s->sent, "\x13\x11");
    EXPECT_FALSE(term.xoff_sent);
    EXPECT_EQ(capture.free_count, capture.capacity - 1);
  }
}

// A host that ignores XOFF: the bytes wait in the line's queue while the
// ring is written out, so the screen, the printer and the capture file get
// every byte and terminal mode stays.
TEST_F(TerminalLoop, HostIgnoringXoffLosesNothing) {
  // With all the data queued at once the host in effect ignores XOFF. The data exceeds 3 * 31746 +
  // 77 = 95315 bytes and a hold comes after at most 29746, so without a printer at least three
  // holds must occur.
  struct Case {
    bool printer;
    bool printer_slow;
    int min_xoffs;  // a printer behind keeps the host stopped between write-outs
  } cases[] = {{false, false, 3}, {true, false, 1}, {true, true, 1}};
  for (const Case& c : cases) {
    TempDrive drive;
    // Screen, printed and sent text are examined per case, so each case gets a newly installed
    // script.
    s = &install_scripted();
    reset_capture();
    options.lineprinter = c.printer ? 0xFF : 0;
    char name[] = "CAP.TXT";
    ASSERT_EQ(open_capture(name), 0);
    std::string data;
    for (int i = 0; data.size() < 3u * capture.capacity + 77; i++) data += "row " + std::to_string(i) + "\n";
    s->remote = data;
    int polls = 0;
    if (c.printer_slow)
      device_vectors.lst_status = [](uint8_t, uint8_t, uint8_t*) -> uint16_t {
        static int n;
        // Ready on one call in three, which keeps the printer behind the line.
        return ++n % 3 ? 0 : PRINTER_READY;
      };
    s->on_wait = [&](Scripted& sc, long) {
      bool printed = !c.printer || capture.print_pos == capture.write_pos;
      // polls counts only waits at which the line is empty and the printer has caught up. Leaving
      // at the third of them gives the loop time to send the XON for the last hold, which the
      // pairs check below requires.
      if (sc.remote.empty() && printed && ++polls > 2) sc.keys = INSLINE;
    };
    EXPECT_EQ(terminal_mode(), 0);
    EXPECT_TRUE(s->remote.empty());
    EXPECT_EQ(s->screen.find("OVERRUN"), std::string::npos);
    std::string shown = s->screen.substr(s->screen.find("row 0\n"), data.size());
    EXPECT_EQ(shown, data);
    if (c.printer) {
      EXPECT_EQ(s->printed, data);
    }
    EXPECT_GE(count(s->sent, "\x13"), c.min_xoffs);
    std::string pairs;  // each XOFF answered by one XON, the last one at the end
    // Rebuilt from the length alone, so a stray byte, a repeated XOFF or a missing XON makes the
    // comparison fail.
    for (size_t i = 0; i < s->sent.size() / 2; i++) pairs += "\x13\x11";
    EXPECT_EQ(s->sent, pairs);
    dump_capture();
    // The argument 1 puts the closing 0x1A into the file; the last test passes 0 and gets none.
    // The dump before it writes out what the ring still holds.
    close_receive_file(1);
    std::string expect;
    for (char ch : data) expect += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(drive.read("CAP.TXT"), expect + "\x1A");
  }
}

// The capture file closed by a full disk in terminal mode: the 25th line
// no longer names it, and terminal mode goes on.
TEST_F(TerminalLoop, DiskFullInTerminalModeRedrawsTheStatusLine) {
  TempDrive drive;
  char name[] = "CAP.TXT";
  ASSERT_EQ(open_capture(name), 0);
  // More than the 29746 bytes that trigger a hold, so the ring is written out while terminal mode
  // runs and meets the 4000-byte limit there, not at the close.
  s->remote = std::string(capture.capacity + 500, 'd');
  s->on_wait = [](Scripted& sc, long) {
    if (sc.remote.empty()) sc.keys = INSLINE;
  };
  FileSizeLimit limit(4000);
  s->screen.clear();
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_TRUE(s->remote.empty());
  size_t full = s->screen.find("\nDisk Full");
  ASSERT_NE(full, std::string::npos);
  EXPECT_NE(s->screen.find("\033Y8PTerm Function  ", full), std::string::npos);
  // This also fails if the entry status never named the file, because npos is larger than any
  // position.
  EXPECT_LT(s->screen.find("Term Receiving 'CAP.TXT'"), full);
}

TEST_F(TerminalLoop, JoveModeNeverSendsXoffAndTheRingWrapsOverShownTextOnly) {
  options.jove_mode = 0xFF;
  // With an escape character set, ESC sequences go to the host, so INSLINE would not leave; 0x1F
  // does.
  options.escape_char = 0x1F;
  std::string data;
  // Over twice the ring's 31746 bytes, so it wraps more than once. The running numbers make lost
  // or repeated text visible, which a single repeated letter would not.
  for (int i = 0; data.size() < 70000; i++) data += std::to_string(i) + " ";
  s->remote = data;
  s->keys = "\x1F";
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_EQ(s->sent, "");
  EXPECT_NE(s->screen.find(data), std::string::npos);
  EXPECT_TRUE(capture.wrapped);
  // Still the full capacity after 70000 bytes: in this mode received text does not use up the free
  // count, so the room never runs low enough for an XOFF.
  EXPECT_EQ(capture.free_count, capture.capacity);
}

TEST_F(TerminalLoop, IdleDoesNotSpin) {
  int waits = 0;
  s->on_wait = [&](Scripted& sc, long) {
    waits++;
    if (sc.waited_us > 10000000) sc.keys = INSLINE;
  };
  EXPECT_EQ(terminal_mode(), 0);
  EXPECT_GT(s->waited_us, 10000000);
  // Ten seconds in at most three waits means at least one lasted over 3.3 seconds; a loop polling
  // every 10 ms would need about a thousand.
  EXPECT_LE(waits, 3);
}

TEST_F(TerminalLoop, FloodArrivesInTheCaptureFileWithXoffAndXon) {
  TempDrive drive;
  char name[] = "FLOOD.LOG";
  ASSERT_EQ(open_capture(name), 0);
  std::string data, expect;
  for (int i = 0; data.size() < 200000; i++) {
    std::string line = "line " + std::to_string(i) + " of the flood\n";
    data += line;
    // Done after the line has gone into data, since the host sends a bare LF while the file must
    // hold CR LF.
    line.insert(line.size() - 1, "\r");
    expect += line;
  }
  size_t sent_so_far = 0;
  bool stopped = false;
  int xoffs = 0, xons = 0;
  // This host obeys: XOFF stops the feed in on_wait, apart from up to 16 late bytes that must
  // still find room in the ring, and XON starts it again.
  s->on_send = [&](Scripted& sc, uint8_t b) {
    if (b == 0x13) {
      stopped = true;
      xoffs++;
      // a few bytes already on their way
      size_t n = std::min<size_t>(16, data.size() - sent_so_far);
      sc.remote += data.substr(sent_so_far, n);
      sent_so_far += n;
    }
    if (b == 0x11) {
      stopped = false;
      xons++;
    }
  };
  s->on_wait = [&](Scripted& sc, long) {
    if (stopped) return;
    if (sent_so_far < data.size()) {
      size_t n = std::min<size_t>(700, data.size() - sent_so_far);
      sc.remote += data.substr(sent_so_far, n);
      sent_so_far += n;
    } else {
      // Reached only when no hold is in force, so every XOFF has had its XON before the loop ends
      // and the two counts can match.
      sc.keys = INSLINE;
    }
  };
  EXPECT_EQ(terminal_mode(), 0);
  // 200000 bytes at just under 30000 per hold make about six holds.
  EXPECT_GT(xoffs, 4);
  EXPECT_EQ(xoffs, xons);
  dump_capture();
  close_receive_file(1);
  EXPECT_EQ(drive.read("FLOOD.LOG"), expect + "\x1A");
}

TEST_F(TerminalLoop, PrinterGetsSevenBitText) {
  options.lineprinter = 0xFF;
  s->remote = "ab\xC3\n";
  s->on_wait = [](Scripted& sc, long) { sc.keys = INSLINE; };  // leave once idle
  EXPECT_EQ(terminal_mode(), 0);
  // 0xC3 without bit 7 is 0x43, the letter C.
  EXPECT_EQ(s->printed, "abC\n");
  EXPECT_EQ(capture.print_pos, capture.write_pos);
}

TEST_F(TerminalLoop, StatusLineNamesTheCaptureFileAndEndsJoveMode) {
  s->screen.clear();
  term_status();
  EXPECT_EQ(s->screen, "\033y1\033x9\033v\033x1\033j\033Y8PTerm Function  \033K\033k");
  options.jove_mode = 0xFF;
  s->screen.clear();
  term_status();
  EXPECT_NE(s->screen.find("\033Y8PTerm: Jove Mode\033K"), std::string::npos);
  TempDrive drive;
  char name[] = "CALL.LOG";
  ASSERT_EQ(open_capture(name), 0);
  s->screen.clear();
  term_status();
  EXPECT_NE(s->screen.find("\033Y8PTerm Receiving 'CALL.LOG'\033K"), std::string::npos);
  EXPECT_EQ(options.jove_mode, 0);
}

// term_key, one key and whatever follows it in the keyboard queue.
TEST_F(TerminalLoop, KeyTable) {
  // key is the byte handed to term_key, and following is what it finds queued when an ESC needs
  // its second byte. Result 1 means leave terminal mode, 0 means stay. The screen text is only
  // searched for, so a row does not rule out other output.
  struct Case {
    const char* what;
    void (*setup)();
    int key;
    std::string following;
    int result;
    std::string sent;
    std::string screen;  // must appear on the screen
  } cases[] = {
      {"lone ESC is sent", nullptr, 0x1B, "", 0, "\033", ""},
      {"cursor key", nullptr, 0x1B, "A", 0, "\033A", ""},
      {"F1 is unimplemented and sends its letter", nullptr, 0x1B, "S", 0, "S", "Unimplemented Function Key\n"},
      {"F0", nullptr, 0x1B, "J", 0, "J", "Unimplemented Function Key\n"},
      {"other ESC letter sends the letter alone", nullptr, 0x1B, "x", 0, "x", ""},
      {"HOME clears the screen", nullptr, 0x1B, "H", 0, "", "\033E"},
      {"INSLINE leaves", nullptr, 0x1B, "L", 1, "", LEAVE_FIELD},
      {"HELP", nullptr, 0x1B, "~", 0, "", "Terminal Mode Help Menu\n\n"},
      {"escape char: ESC sequences are sent", [] { options.escape_char = 0x1F; }, 0x1B, "", 0, "\033", ""},
      {"escape char leaves", [] { options.escape_char = 0x1F; }, 0x1F, "", 1, "", ""},
      {"pe27: ESC leaves", [] { options.escape_char = 0x1B; }, 0x1B, "S", 1, "", ""},
      {"CR", nullptr, '\r', "", 0, "\r", ""},
      {"CR with auto_lf", [] { options.auto_lf = 0xFF; }, '\r', "", 0, "\r\n", ""},
      {"CR in NL ONLY mode", [] { options.send_mode = SEND_NL_ONLY; }, '\r', "", 0, "\n", ""},
      {"CR half duplex echoes CR LF", [] { options.half_duplex = 0xFF; }, '\r', "", 0, "\r", "\r\n"},
      {"ordinary key, 7 bits", nullptr, 0xE1, "", 0, "a", ""},
      {"half duplex echoes", [] { options.half_duplex = 0xFF; }, 'k', "", 0, "k", "k"},
      {"^S with no transmit file is sent", nullptr, 0x13, "", 0, "\x13", ""},
      {"^F without host_paced is sent", nullptr, 0x06, "", 0, "\x06", ""},
  };
  for (const Case& c : cases) {
    options = {};
    set_option_defaults();
    if (c.setup) c.setup();
    s->sent.clear();
    s->screen.clear();
    s->keys = c.following;
    EXPECT_EQ(term_key(c.key), c.result) << c.what;
    EXPECT_EQ(s->sent, c.sent) << c.what;
    EXPECT_NE(s->screen.find(c.screen), std::string::npos) << c.what;
  }
}

TEST_F(TerminalLoop, KeysMoveTheMarkExceptDelAndCtrlC) {
  push("abc");
  term.lines_since_key = 9;
  term_key(0x03);
  term_key(0x7F);
  // Both keys leave the mark alone. It matters to the replot viewer, which after 22 lines or more
  // can open its first page three lines above the mark.
  EXPECT_EQ(term.mark, nullptr);
  EXPECT_EQ(term.lines_since_key, 9);
  term_key('q');
  EXPECT_EQ(term.mark, capture.write_pos);
  EXPECT_EQ(term.lines_since_key, 0);
}

TEST_F(TerminalLoop, ShiftBreakSendsABreakAndDropsTypedKeys) {
  s->keys = "|typed ahead";
  EXPECT_EQ(term_key(0x1B), 0);
  EXPECT_EQ(s->keys, "");
  EXPECT_EQ(s->sent, "");
  bool held = false;
  // A break is made by writes to the command port, not by a byte on the line, so the record of
  // port writes is searched for one with both bits set.
  for (auto& w : s->ports)
    if (w.first == PORT_COMMAND && (w.second & 0x48) == 0x48) held = true;
  EXPECT_TRUE(held);
}

TEST_F(TerminalLoop, CtrlQAndCtrlSSwitchGoWhenAFileIsBeingSent) {
  TempDrive drive;
  drive.write("UP.TXT", "x");
  char name[] = "UP.TXT";
  ASSERT_EQ(open_transmit_file(name), 0);
  options.go = 0xFF;
  // Result 2 tells that the key switched go and was not sent. A second ^S finds go already off and
  // passes to the host, so a single 0x13 is all that reaches the line.
  EXPECT_EQ(term_key(0x13), 2);
  EXPECT_EQ(options.go, 0);
  EXPECT_EQ(term_key(0x13), 0);  // already stopped: sent
  EXPECT_EQ(term_key(0x11), 2);
  EXPECT_NE(options.go, 0);
  EXPECT_EQ(s->sent, "\x13");
}

TEST_F(TerminalLoop, HostPacedHalfDuplexWritesTypedBytesIntoTheCaptureFile) {
  TempDrive drive;
  char name[] = "ECHO.LOG";
  ASSERT_EQ(open_capture(name), 0);
  push("in\n");
  options.host_paced = 0xFF;
  options.half_duplex = 0xFF;
  // The typed byte must land behind the received text still in the ring, so "in" and its line end
  // come first in the file.
  local_echo('k');
  close_receive_file(0);
  EXPECT_EQ(drive.read("ECHO.LOG"), "in\r\nk");
}

}  // namespace
