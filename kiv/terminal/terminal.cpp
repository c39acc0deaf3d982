// Terminal mode: keyboard to modem, received text through the capture
// ring to the screen, the printer and the capture file.
#include "kiv/terminal/terminal.h"

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/cis/cis.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/replot.h"
#include "kiv/terminal/upload.h"
#include "kiv/zmodem/transfer.h"
#include "platform/platform.h"
#include "zmodem/driver.h"

TerminalState term;

namespace {

constexpr uint16_t XOFF_ROOM = 2000;
// Longest idle wait while the printer holds text back (it does not wake us).
constexpr unsigned PRINTER_POLL_PASSES = 64;

void reset_mark() {
  term.lines_since_key = 0;
  term.mark = capture.write_pos;
}

void send_key(uint8_t key) {
  line_send(key);
  local_echo(key);
}

// The screen (and printer) have shown everything received.
bool caught_up() {
  return capture.display_pos == capture.write_pos && (!options.lineprinter || capture.print_pos == capture.write_pos);
}

// No room left in the ring: the received bytes wait in the line's queue
// until the ring is written out. In jove mode the ring wraps over text
// already shown (and printed), never over text still to show.
bool ring_full() {
  if (!options.jove_mode) return capture.free_count == 0;
  uint8_t* next = ring_next(capture.write_pos);
  return next == capture.display_pos || (options.lineprinter && next == capture.print_pos);
}

// Writes out the ring after XOFF and lets the host go on when the screen
// (and printer) have caught up.
void release() {
  dump_capture();
  if (caught_up()) {
    term.xoff_sent = 0;
    line_send(XON);
  }
}

// The start of a ZMODEM session seen in what arrived, ZMODEM_SEEN_NONE
// when none waits to be acted on.
ZmodemDetector detector;
int zmodem_seen = ZMODEM_SEEN_NONE;

void receive_byte() {
  uint8_t byte = static_cast<uint8_t>(modem_in());
  *capture.write_pos = byte;
  int seen = zmodem_detect(detector, byte);
  if (seen != ZMODEM_SEEN_NONE && zmodem_autostart) zmodem_seen = seen;
  term.idle_count = 0;
  capture.write_pos = ring_next(capture.write_pos);
  if (capture.write_pos == capture.buf_start) capture.wrapped = 1;
  if (options.jove_mode) return;
  capture.free_count--;
  // A write-out may leave less room than XOFF_ROOM while the printer is
  // behind, so the check is not for equality.
  if (!term.xoff_sent && capture.free_count <= XOFF_ROOM) {
    term.xoff_sent = 1;
    line_send(XOFF);
  }
}

// The host started a ZMODEM sender (receive its files) or receiver
// (offer a send); the screen has shown what came before. Terminal mode
// goes on afterwards.
void run_zmodem() {
  int seen = zmodem_seen;
  zmodem_seen = ZMODEM_SEEN_NONE;
  detector.matched = 0;
  if (term.xoff_sent) {
    dump_capture();
    term.xoff_sent = 0;
    line_send(XON);
  }
  // No transfer letters here: the word that started terminal mode may
  // have left its own.
  OptionFlags kept = options;
  options.xfer_quiet = options.xfer_view = options.xfer_replace = 0;
  int result = seen == ZMODEM_SEEN_SENDER ? zmodem_receive_files() : zmodem_offer_send();
  if (result != 1) report_transfers(result);
  options.xfer_quiet = kept.xfer_quiet;
  options.xfer_view = kept.xfer_view;
  options.xfer_replace = kept.xfer_replace;
  term_status();
}

void show_plainly(uint8_t ch) {
  if (ch == options.go_char && options.send_mode == SEND_WAIT_FOR_PROMPT) term.waiting_echo = 0;
  con_out(ch);
  if (options.echo) {
    line_send(ch);
    if (options.auto_lf && ch == '\r') {
      con_out('\n');
      line_send('\n');
    }
  }
}

void show_any(uint8_t byte) {
  uint8_t ch = byte & 0x7F;
  if (options.view_level == 0) {
    show_plainly(ch);
    return;
  }
  if ((byte & 0x80) && options.view_level >= 2) con_out('~');
  if (ch >= 0x7E) {
    con_out('^');
    con_out(ch - 0x40);
  } else if (ch < 0x20) {
    con_out('^');
    con_out(ch | 0x40);
  } else {
    show_plainly(ch);
  }
}

// Shows the byte at display_pos and moves past it.
void show_byte() {
  uint8_t byte = *capture.display_pos;
  uint8_t ch = byte & 0x7F;
  switch (ch) {
    case 0x0F:
      if (options.cis_mode) {
        capture.display_pos = ring_next(capture.display_pos);
        serve_cis_host();
        term_status();
        return;
      }
      show_any(byte);
      break;
    case 0x0C:
      if (options.cis_mode) {
        con_puts("\033E");
      } else {
        term.lines_since_key++;
        show_plainly(ch);
      }
      break;
    case '\n':
      term.lines_since_key++;
      show_plainly(ch);
      break;
    case '\r':
      show_plainly(ch);
      break;
    case XON:
    case XOFF:
      if (transfer_files.transmit_open) {
        options.go = ch == XON ? 0xFF : 0;
        term_status();
      } else {
        show_any(byte);
      }
      break;
    case 0x05:
      if (options.host_paced) answerback();
      show_any(byte);
      break;
    default:
      show_any(byte);
      break;
  }
  capture.display_pos = ring_next(capture.display_pos);
}

// Passes of a quiet line with nothing to end or release (about 40 min):
// reaching pause_limit does nothing then, so the wait is a sleep.
constexpr unsigned QUIET_PASSES = 1u << 24;

// Idle passes until the next counted event: idle_count reaching
// pause_limit, or the pacing wait running out.
unsigned passes_to_next_event() {
  if (!term.xoff_sent && !term.waiting_echo && !term.pacing_wait) return QUIET_PASSES;
  unsigned passes = static_cast<uint16_t>(options.pause_limit - term.idle_count);
  if (passes == 0) passes = 65536;
  unsigned pace = pacing_passes_left();
  if (pace && pace < passes) passes = pace;
  return passes;
}

// Counts idle passes (never past the next event, so only the last can
// reach pause_limit, or past it only when nothing happens there).
void count_idle(unsigned passes) {
  term.idle_count = static_cast<uint16_t>(term.idle_count + passes);
  if (term.idle_count == options.pause_limit) {
    term.waiting_echo = 0;
    if (term.xoff_sent) release();
  }
  pacing_idle_passes(passes);
}

}  // namespace

int terminal_mode() {
  term.lines_since_key = 0;
  term.mark = nullptr;
  term_status();
  reset_pacing();
  term.pacing_wait = 0;
  term.waiting_echo = 0;
  detector.matched = 0;
  zmodem_seen = ZMODEM_SEEN_NONE;
  for (;;) {
    // An upload that ended or a capture file closed (Disk Full, ^Z).
    if (term.shown_transmit != transfer_files.transmit_open || term.shown_receive != transfer_files.receive_open)
      term_status();
    bool full = ring_full();
    // While text waits to be shown only bytes already queued come first; the
    // line itself is looked at again once the screen has caught up.
    bool showing = capture.display_pos != capture.write_pos;
    if (!full && zmodem_seen == ZMODEM_SEEN_NONE && (showing ? modem_queued() : modem_ready())) {
      receive_byte();
      continue;
    }
    if (showing) {
      show_byte();
      continue;
    }
    if (zmodem_seen != ZMODEM_SEEN_NONE) {
      run_zmodem();
      continue;
    }
    if (full && caught_up()) {
      release();
      continue;
    }
    bool busy = false;
    if (con_ready()) {
      busy = true;
      int result = term_key(con_in());
      if (result == 1) return 0;
      if (result == 2) term_status();
    }
    bool printer_held = false;
    if (options.lineprinter && capture.print_pos != capture.write_pos) {
      if (lst_ready()) {
        lst_out(*capture.print_pos & 0x7F);
        capture.print_pos = ring_next(capture.print_pos);
        busy = true;
      } else {
        printer_held = true;
      }
    }
    int sent = transmit_step();
    if (sent < 0) return 0;
    if (sent > 0) continue;
    // A byte acted on but not sent (ACK, a binary ^Z): go on at once.
    if (transmit_ready()) busy = true;
    unsigned passes = 1;
    if (!busy) {
      unsigned want = passes_to_next_event();
      if (printer_held && want > PRINTER_POLL_PASSES) want = PRINTER_POLL_PASSES;
      // With the ring full, waiting bytes must not wake us: only keys and
      // time. Held for the release alone, the platform may let the quiet go.
      int wake = full ? WAKE_KEYS : WAKE_ANY;
      if (!full && term.xoff_sent && !term.waiting_echo && !term.pacing_wait && !printer_held) wake |= WAKE_HELD;
      long waited = device_wait(static_cast<long>(want) * PASS_US, wake);
      passes = static_cast<unsigned>(waited / PASS_US);
      if (passes < 1) passes = 1;
      if (passes > want) passes = want;
    }
    count_idle(passes);
  }
}

void term_status() {
  screen_normal();
  term.shown_transmit = transfer_files.transmit_open;
  term.shown_receive = transfer_files.receive_open;
  if (transfer_files.transmit_open)
    show_status_message("Sending '%s' %s", transfer_files.transmit_name, options.go ? "" : "Stopped by XOFF");
  if (transfer_files.receive_open) {
    options.jove_mode = 0;
    show_status_field("Term Receiving '%s'", transfer_files.receive_name);
  } else if (options.jove_mode) {
    show_status_field("Term: Jove Mode");
  } else {
    show_status_field("Term Function  ");
  }
}

int term_key(int key) {
  uint8_t k = static_cast<uint8_t>(key & 0x7F);
  if (options.escape_char) {
    if (k == options.escape_char) return 1;
    reset_mark();
    send_key(k);
    return 0;
  }
  if (k == ESC) {
    if (!con_ready()) {
      send_key(ESC);
      return 0;
    }
    uint8_t second = static_cast<uint8_t>(con_in() & 0x7F);
    switch (second) {
      case 'A':
      case 'B':
      case 'C':
      case 'D':
        send_key(ESC);
        send_key(second);
        return 0;
      case 'H':
        con_puts("\033E");
        return 0;
      case '|':
        send_break();
        while (con_ready()) con_in();
        return 0;
      case 'L':
        show_status_field("%s", "");
        return 1;
      case '@':
      case 'O':
        return replot('/');
      case '~':
        term_help();
        return 0;
      case 'J':
      case 'S':
      case 'T':
      case 'U':
      case 'V':
      case 'W':
      case 'P':
      case 'Q':
      case 'R':
      case '0':
        con_puts("Unimplemented Function Key\n");
        send_key(second);
        return 0;
      default:
        send_key(second);
        return 0;
    }
  }
  if (k == 0x06 && options.host_paced) {
    answerback();
    return 0;
  }
  if (k == XON && transfer_files.transmit_open && !options.go) {
    options.go = 0xFF;
    return 2;
  }
  if (k == XOFF && transfer_files.transmit_open && options.go) {
    options.go = 0;
    return 2;
  }
  if (k == '\r') {
    reset_mark();
    if (options.send_mode == SEND_NL_ONLY) {
      send_key('\n');
    } else {
      local_echo('\r');
      line_send('\r');
      local_echo('\n');
      if (options.auto_lf) line_send('\n');
    }
    return 0;
  }
  if (k != 0x7F && k != 0x03) reset_mark();
  send_key(k);
  return 0;
}

void local_echo(uint8_t byte) {
  if (!options.half_duplex) return;
  con_out(byte);
  if (!options.host_paced) return;
  if (transfer_files.receive_open) {
    dump_capture();
    if (transfer_files.receive_open && write_receive_bytes(&byte, 1) < 0) {
      con_puts("\nDisk Full");
      close_receive_file(0);
    }
  }
  if (options.lineprinter) lst_out(byte);
}

void term_help() {
  static const char* const lines[] = {
      "\033E",
      "Terminal Mode Help Menu\n\n",
      "\tHOME KEY\tClear screen and home cursor\n\n",
      "\tINSLINE -- Return to command mode\n\n",
      "\tShift-Break  -- Send Break Character\n\n",
      "\tF0 - F12     -- Not Currently Used\n\n",
      "\tICHR    -- Replot mode\n",
      "\t\tb           beginning of buffer\n",
      "\t\tk           kill buffer contents\n",
      "\t\tbs          previous page\n",
      "\t\tspace bar   next page\n",
      "\t\tlf          advance 1 line\n",
      "\t\tx           display rest of buffer and exit\n",
      "\t\tz           kill rest of buffer\n\n",
  };
  for (const char* line : lines) con_puts(line);
}
