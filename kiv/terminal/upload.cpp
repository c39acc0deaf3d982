// The transmit step of terminal mode, the answerback and the echo upload.
#include "kiv/terminal/upload.h"

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/terminal.h"
#include "platform/dos.h"

// Points into line_text or answerback_text and owns nothing; a null next means no text is queued.
TransmitText transmit_text;
// All 20 elements are filled and no zero ends them, so answerback() takes the end from sizeof.
uint8_t answerback_text[20] = {0x8D, '\n', 'k', 'i', 'v', ' ', 't', 'e',  'r',  'm',
                               'i',  'n',  'a', 'l', ' ', ' ', ' ', 0x8D, '\n', 0x11};

namespace {

// Lies 50 above XOFF_ROOM in terminal.cpp, so a file step can write out the ring before the room
// falls to the XOFF point.
constexpr uint16_t DUMP_BELOW = 2050;

// The two extra bytes hold the CR and LF that set_transmit_line may add to a line of full length.
uint8_t line_text[TRANSMIT_LINE_MAX + 2];
uint16_t pace_bytes;  // bytes sent since terminal mode was entered

// Reads one byte of the transmit file: the byte, or -1 at its end.
int read_transmit_byte() {
  uint8_t b;
  if (dos_read(transfer_files.transmit_handle, &b, 1) != 1) return -1;
  return b;
}

// After a CR from the file: an LF behind it is dropped, any other byte
// is put back to be sent next.
void drop_following_lf() {
  int next = read_transmit_byte();
  // Steps back one byte from the current position; at the end of the file nothing was read, so
  // nothing is put back.
  if (next >= 0 && next != LF) dos_seek(transfer_files.transmit_handle, -1, 1);
}

void count_pacing() {
  if (!options.pacing_on) return;
  // With pace_every 4, three bytes pass freely and the fourth starts a wait.
  if (++pace_bytes < options.pace_every) return;
  pace_bytes = 0;
  if (options.pace_every > 1) {
    // This wait ends when idle_count reaches pause_limit, and each received byte sets idle_count
    // back to 0. The other kind of wait counts pace_loops idle passes, whatever arrives.
    term.waiting_echo = 1;
    term.idle_count = 0;
  } else {
    term.pacing_wait = 1;
    term.pace_count = options.pace_loops;
  }
}

// Sends one byte shaped by send_mode; from_file lets a CR look behind it.
int send_byte(uint8_t b, int from_file) {
  local_echo(b);
  count_pacing();
  if (b == CR) {
    switch (options.send_mode) {
      case SEND_CR_ONLY:
        if (from_file) drop_following_lf();
        break;
      case SEND_NL_ONLY:
        // The CR has been echoed and paced but is not sent; 1 still tells terminal_mode that the
        // step did something.
        return 1;
      case SEND_CR_WAIT_FOR_NL:
      case SEND_WAIT_FOR_PROMPT:
        // Holds further sending until pause_limit idle passes have gone by or, with
        // SEND_WAIT_FOR_PROMPT, until go_char is shown.
        term.waiting_echo = 1;
        term.idle_count = 0;
        if (from_file) drop_following_lf();
        break;
      default:
        break;
    }
  }
  line_send(b);
  return 1;
}

int waits_hold() { return term.pacing_wait || term.waiting_echo; }

// Takes one byte from the file: -1 leaves terminal mode, 0 means nothing was sent, 1 that
// send_byte handled it.
int file_step() {
  if (capture.free_count < DUMP_BELOW) dump_capture();
  int b = read_transmit_byte();
  if (b < 0 || (b == SUB && options.send_mode != SEND_BINARY)) {
    close_transmit_file();
    if (options.exit_after_send) return -1;
    term_status();
    return 0;
  }
  if (options.host_paced) {
    switch (b) {
      case ENQ:
        // The ENQ itself still goes out below; the file then rests until go is set again, as by an
        // XON.
        options.go = 0;
        break;
      case ACK:
        answerback();
        return 0;
      case DC3:
        options.go = 0;
        term_status();
        break;
      // Only SEND_BINARY gets here with a SUB, since in the other modes it ended the file above.
      case SUB:
        return 0;
      default:
        break;
    }
  }
  return send_byte(static_cast<uint8_t>(b), 1);
}

// Shows a byte of the echo upload; 1 when a key was typed (it aborts).
int show_echoed(uint8_t b) { return put_console_polled(b) != 0; }

}  // namespace

void set_transmit_line(const char* text) {
  int n = 0;
  while (text[n] && n < TRANSMIT_LINE_MAX) {
    line_text[n] = static_cast<uint8_t>(text[n]);
    n++;
  }
  switch (options.send_mode) {
    case SEND_CR_ONLY:
    case SEND_CR_WAIT_FOR_NL:
    case SEND_WAIT_FOR_PROMPT:
      line_text[n++] = CR;
      break;
    case SEND_NL_ONLY:
      // A CR would not do here, because send_byte drops it in this mode.
      line_text[n++] = LF;
      break;
    default:
      line_text[n++] = CR;
      line_text[n++] = LF;
      break;
  }
  transmit_text.next = line_text;
  transmit_text.end = line_text + n;
}

int transmit_step() {
  // Queued text goes ahead of the file. Under host_paced it goes even while go is 0, so an
  // answerback can be sent when the file is stopped.
  if (transmit_text.next && !waits_hold() && (options.go || options.host_paced)) {
    if (transmit_text.next < transmit_text.end) return send_byte(*transmit_text.next++, 0);
    transmit_text.next = nullptr;
    transmit_text.end = nullptr;
    if (options.exit_after_send && !options.host_paced) return -1;
  }
  if (transfer_files.transmit_open && !waits_hold() && options.go) return file_step();
  return 0;
}

// Tests the conditions of transmit_step without sending, so terminal_mode does not sleep while a
// further step could act.
int transmit_ready() {
  if (waits_hold()) return 0;
  if (transmit_text.next && (options.go || options.host_paced)) return 1;
  return transfer_files.transmit_open && options.go ? 1 : 0;
}

void pacing_idle() { pacing_idle_passes(1); }

void pacing_idle_passes(unsigned n) {
  if (!term.pacing_wait) return;
  // Stops at 0 instead of wrapping: 8 passes against a count of 5 end the wait.
  term.pace_count = n >= term.pace_count ? 0 : static_cast<uint16_t>(term.pace_count - n);
  if (term.pace_count == 0) term.pacing_wait = 0;
}

unsigned pacing_passes_left() {
  if (!term.pacing_wait) return 0;
  // 0 would mean no wait, so a wait whose count is already 0 reports 1 and ends on the next pass.
  return term.pace_count ? term.pace_count : 1;
}

void reset_pacing() {
  pace_bytes = 0;
  term.pacing_wait = 0;
  term.waiting_echo = 0;
}

// Replaces whatever text was queued and drops both waits, so the next transmit step can start on
// it.
void answerback() {
  transmit_text.next = answerback_text;
  transmit_text.end = answerback_text + sizeof answerback_text;
  term.pacing_wait = 0;
  term.waiting_echo = 0;
}

int echo_upload() {
  // Capped because a larger count would not fit the signed ticks: 40000 becomes 32767.
  int16_t ticks = options.pace_loops > 0x7FFF ? 0x7FFF : static_cast<int16_t>(options.pace_loops);
  for (;;) {
    // Old input is thrown away first, so that it cannot pass for the echo of the next byte.
    line_purge();
    int b = read_transmit_byte();
    if (b < 0) {
      close_transmit_file();
      return 0;
    }
    if ((b == CR && options.send_mode == SEND_NL_ONLY) || (b == LF && options.send_mode == SEND_CR_ONLY)) {
      if (show_echoed(static_cast<uint8_t>(b))) break;
      continue;
    }
    if (b == SUB && options.send_mode != SEND_BINARY) {
      if (options.send_mode != SEND_NL_ONLY) line_send(SUB);
      return 0;
    }
    line_send(static_cast<uint8_t>(b));
    int shown = 0;
    // Bytes that do not match are skipped, and each starts a fresh wait of the full ticks.
    while (!shown) {
      if (con_ready()) {
        close_transmit_file();
        return -1;
      }
      int echo = line_read(ticks);
      if (echo == LINE_TIMEOUT) {
        close_transmit_file();
        return -1;
      }
      if (echo == b) {
        shown = 1;
      } else if (b == TAB && echo == ' ') {
        // A host may echo a tab as several spaces; the rest are read away until a tick passes with
        // no byte, and one space is shown.
        while (line_read(1) != LINE_TIMEOUT) {
        }
        b = ' ';
        shown = 1;
      }
    }
    if (show_echoed(static_cast<uint8_t>(b))) break;
  }
  close_transmit_file();
  return -1;
}

int upload_command() {
  if (options.echo) {
    report_transfers(echo_upload());
    return 0;
  }
  if (options.host_paced) {
    // Nothing is sent yet: the file waits for go to be set in terminal mode.
    options.go = 0;
    return 0;
  }
  // In squelch mode dump_capture takes these same two codes, when received, as capture on and
  // capture off.
  if (options.squelch_mode) line_send(DC2);
  terminal_mode();
  if (options.squelch_mode) line_send(DC4);
  return 0;
}
