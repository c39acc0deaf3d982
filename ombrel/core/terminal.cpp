// The terminal loop: received bytes to the screen, the remote (chat), the
// capture buffer and the printer; keys to the modem or, as Z-100 function
// keys, to the key actions. XOFF/XON keep the remote in check.
//
// terminal_loop returns after DELLINE; terminal_pass returns PASS_IDLE,
// PASS_BUSY or PASS_END. Neither fails: key actions report their own.
#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/capture/text_transfer.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "ombrel/filemgr/filemgr.h"
#include "ombrel/kermit/kermit.h"
#include "ombrel/phonebook/phonebook.h"
#include "ombrel/xmodem/xmodem.h"
#include "ombrel/zmodem/transfer.h"
#include "zmodem/driver.h"

namespace {

// The remote is held when more than HOLD_ABOVE received bytes wait: a
// quarter of the 64 KB receive queue, so that a burst of a few KB (a
// full-screen program's redraw, read from a socket at once) never holds
// it, and three quarters stay free for what is on its way when it does.
constexpr int HOLD_ABOVE = 16384;
constexpr int XON_BELOW = 6;  // queued bytes that release it
// While the hold lasts and the queue stays above HOLD_ABOVE, the XOFF is
// sent again after this many bytes taken if more have come meanwhile (a
// remote that missed the first).
constexpr int XOFF_REPEAT = 128;
// An idle pass sleeps until a byte or a key arrives, waking this often.
constexpr long IDLE_WAIT_US = 60000000;
// While the printer holds the remote it is asked again this often (it
// does not wake a wait).
constexpr long PRINTER_POLL_US = 64 * PASS_US;

// The hold's count of bytes taken since its last XOFF, and the bytes that
// waited then.
int taken_since_xoff = 0;
int waiting_at_xoff = 0;
// A ZMODEM sender or receiver the remote has just begun, for the pass.
int remote_start = ZMODEM_SEEN_NONE;

void hold_remote(int waiting) {
  modem_out(XOFF);
  term_state.xoff_sent = 1;
  taken_since_xoff = 0;
  waiting_at_xoff = waiting;
}

// Received bytes waiting; the status call's count stops at 255.
int waiting_bytes() {
  size_t queued = receive_ring.tail - receive_ring.head;
  if (queued == 0) return modem_pending();
  return queued > (1u << 30) ? 1 << 30 : static_cast<int>(queued);
}

// The queue is filling: XOFF when the hold starts, then at most one per
// XOFF_REPEAT bytes taken, and only while the remote goes on sending.
void check_queue(int waiting) {
  if (waiting <= HOLD_ABOVE) return;
  if (!term_state.xoff_sent) {
    hold_remote(waiting);
    return;
  }
  if (++taken_since_xoff >= XOFF_REPEAT && waiting + taken_since_xoff > waiting_at_xoff) hold_remote(waiting);
}

// Takes one received byte, waiting bytes of them; false when a failed
// spill ends the pass.
bool receive(int waiting) {
  check_queue(waiting);
  int raw = modem_in();
  if (int seen = zmodem_watch(static_cast<uint8_t>(raw)); seen != ZMODEM_SEEN_NONE) remote_start = seen;
  uint8_t b = static_cast<uint8_t>(raw & 0x7F);
  term_state.last_received = b;  // F7 takes a start request that came before its key
  con_out(b);
  if (term_config.chat) {
    modem_out(b);
    if (b == CR) {
      modem_out(LF);
      con_out(LF);
    }
  }
  if (capture_store.capture_on && !capture_byte(b)) return false;
  if (term_state.printer_on) {
    if (!lst_ready() && !term_state.xoff_sent) hold_remote(waiting);
    lst_out(b);
  }
  return true;
}

// A transfer speaks to the remote itself: a hold of ours must not stay.
void free_remote() {
  if (!term_state.xoff_sent) return;
  term_state.xoff_sent = 0;
  modem_out(XON);
}

// A transfer that uses the capture memory: it runs once the captured text
// is saved or cleared, with the remote released.
void run_transfer(void (*transfer)()) {
  if (check_unsaved_capture() != 0) return;
  free_remote();
  transfer();
}

// The remote began a ZMODEM transfer: the receive runs as shift F8
// would, a send is offered; when the capture's text keeps the memory the
// remote is told to stop.
void start_by_remote(int seen) {
  if (check_unsaved_capture() != 0) {
    zmodem_refuse_remote();
    return;
  }
  free_remote();
  if (seen == ZMODEM_SEEN_SENDER)
    zmodem_receive_command();
  else
    zmodem_offer_send();
}

void release() {
  if (!term_state.xoff_sent || modem_pending() >= XON_BELOW) return;
  if (term_state.printer_on && !lst_ready()) return;
  term_state.xoff_sent = 0;
  modem_out(XON);
}

void typed(uint8_t k) {
  modem_out(k);
  if (term_config.chat && k == CR) modem_out(LF);
  if (term_config.local_echo) {
    con_out(k);
    if (k == CR) con_out(LF);
  }
}

// ESC 1 and a third key: the shifted function keys.
void shifted_key() {
  int k3 = con_in();
  switch (k3) {
    case 'D':
      run_transfer(block_download);
      break;
    case 'F':
      free_remote();
      message("KERMIT: Ready to receive\033K\n");  // the rest of the line may hold remote text
      kermit_receive_command();
      break;
    case 'G':
      free_remote();
      kermit_send_command();
      break;
    case 'H':
      run_transfer(zmodem_receive_command);
      break;
    case 'I':
      run_transfer(zmodem_send_command);
      break;
    default:
      break;  // shift F5 and the rest: nothing
  }
}

// ESC and the key behind it. Returns PASS_END after DELLINE.
int dispatch(uint8_t k2) {
  switch (k2) {
    case 'J':
      modem_hangup();
      break;
    case 'S':
      dial_from_book();
      break;
    case 'T':
      config_table();
      break;
    case 'U':
      toggle_printer();
      break;
    case 'V':
      toggle_capture();
      break;
    case 'W':
      run_transfer(upload_text);
      break;
    case 'P':
      run_transfer(xmodem_receive_command);
      break;
    case 'Q':
      run_transfer(xmodem_send_command);
      break;
    case 'H':
      clear_screen();
      break;
    case '~':
      show_help();
      break;
    case 'L':
      dos_shell();
      break;
    case 'M':
      // Text that cannot reach the disk keeps the program running.
      if (check_unsaved_capture() != 0) break;
      con_puts("\ey1");
      return PASS_END;
    case 'N':
      term_state.labels_on = !term_state.labels_on;
      show_key_labels();
      break;
    case '@':
    case 'O':
      file_manager();
      message("\n(Back in Terminal Mode)\n");
      break;
    case '|':
      send_break();
      break;
    case '1':
      shifted_key();
      break;
    case '0':
      modem_out(ESC);
      modem_out(static_cast<uint8_t>(con_in() + 6));
      break;
    default:
      // Cursor keys and the like reach the remote, nothing shows here.
      modem_out(ESC);
      modem_out(k2);
      break;
  }
  return PASS_BUSY;
}

}  // namespace

int terminal_pass() {
  int result = PASS_IDLE;
  int waiting = waiting_bytes();
  if (waiting > 0) {
    bool whole = receive(waiting);
    if (remote_start != ZMODEM_SEEN_NONE) {
      int seen = remote_start;
      remote_start = ZMODEM_SEEN_NONE;
      start_by_remote(seen);
      return PASS_BUSY;
    }
    if (!whole) return PASS_BUSY;
    result = PASS_BUSY;
  }
  release();
  if (con_ready()) {
    result = PASS_BUSY;
    uint8_t k = static_cast<uint8_t>(con_in());
    if (k == ESC && con_ready()) return dispatch(static_cast<uint8_t>(con_in()));
    typed(k);
  }
  return result;
}

void terminal_loop() {
  for (;;) {
    int result = terminal_pass();
    if (result == PASS_END) return;
    if (result == PASS_BUSY) continue;
    // Nothing to do: sleep until a byte or a key comes.
    bool printer_held = term_state.xoff_sent && term_state.printer_on;
    device_wait(printer_held ? PRINTER_POLL_US : IDLE_WAIT_US, WAKE_ANY);
  }
}
