// Text upload (F5) and block download (shift F4), with capture_area as
// the file buffer and XON/XOFF for flow control. Both return to the
// terminal loop; a file that cannot be opened is reported in one line,
// and a short write ends the download with "No  Disk  Space" after
// releasing the host.
#include "ombrel/capture/text_transfer.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

namespace {

constexpr int UPLOAD_CHUNK = 32256;     // bytes read per chunk (0x7E00)
constexpr int BLOCK_LIMIT = 32128;      // bytes per download block (0x7D80)
constexpr int HARD_LIMIT = 32256;       // room while draining after XOFF
constexpr long SILENCE_POLLS = 5000;    // empty polls ending the download (0.75 s at --clock=1)
constexpr long DRAIN_POLLS = 1999;      // polls after XOFF before writing
constexpr int QUEUE_HIGH = 128;         // more waiting: XOFF
constexpr int QUEUE_LOW = 6;            // fewer waiting: XON
constexpr long HELD_WAIT_US = 1000000;  // one sleep while the host holds us
// A host that echoes less than the command must not hold the download:
// the echo skip ends after this much silence (or at a key).
constexpr long ECHO_WAIT_US = 3000000;

// One XOFF holds the host until our XON.
void send_xoff() {
  term_state.xoff_sent = 1;
  modem_out(XOFF);
}

void send_xon() {
  term_state.xoff_sent = 0;
  modem_out(XON);
}

// Takes what the host sent during the upload: XON and XOFF set *held,
// anything else is shown. Our own XOFF goes out once when too much waits.
void serve_upload_line(int* held) {
  int waiting;
  while ((waiting = modem_pending()) > 0) {
    if (waiting > QUEUE_HIGH && !term_state.xoff_sent) send_xoff();
    uint8_t b = static_cast<uint8_t>(modem_in() & 0x7F);
    if (b == XON)
      *held = 0;
    else if (b == XOFF)
      *held = 1;
    else
      con_out(b);
  }
}

// Sends one chunk after another; returns when the file is done, a read
// fails or CR is typed.
void send_text(int handle) {
  uint8_t* area = capture_store.capture_area;
  int n = dos_read(handle, area, UPLOAD_CHUNK);
  if (n < 0) return;
  int held = 0;  // the host's XOFF is in force
  for (;;) {
    for (int i = 0; i < n; i++) {
      for (;;) {
        serve_upload_line(&held);
        if (term_state.xoff_sent) send_xon();
        if (!held) break;
        // Held by the host: CR leaves quietly, other keys are dropped.
        if (con_ready()) {
          if (con_in() == CR) return;
          continue;
        }
        if (modem_gone()) break;  // no XON can come any more
        if (!modem_pending()) device_wait(HELD_WAIT_US, WAKE_ANY);
      }
      // A line gone takes nothing more: the rest would be lost.
      if (modem_gone()) {
        message("\nLINE GONE -- UPLOAD STOPPED\n");
        return;
      }
      uint8_t b = area[i];
      if (b == LF || b == CTRL_Z) continue;
      if (con_ready() && con_in() == CR) {
        message("\nKEYBOARD ABORT DETECTED\n");
        return;
      }
      b &= 0x7F;
      modem_out(b);
      if (term_config.local_echo) {
        con_out(b);
        if (b == CR) con_out(LF);
      }
    }
    if (n < UPLOAD_CHUNK) return;
    modem_out(XOFF);
    n = dos_read(handle, area, UPLOAD_CHUNK);
    modem_out(XON);
    if (n < 0) return;
  }
}

// Drops the host's echo of the command (count bytes); ends early after
// ECHO_WAIT_US of silence or when a key is typed (the key stays for the
// download).
void skip_echo(int count) {
  long quiet = 0;
  while (count > 0) {
    if (modem_pending()) {
      modem_in();
      count--;
      quiet = 0;
      continue;
    }
    if (con_ready() || quiet >= ECHO_WAIT_US) return;
    quiet += device_wait(ECHO_WAIT_US - quiet, WAKE_ANY);
  }
}

// A key typed during the download: Escape asks for the end at the next
// empty poll, anything else goes to the host.
void take_key(int* escape) {
  int k = con_in();
  if (k == ESC)
    *escape = 1;
  else
    modem_out(static_cast<uint8_t>(k));
}

// Polls until a byte waits (0) or the host has been silent for
// SILENCE_POLLS polls, or for one poll after Escape (1). Each poll is an
// idle pass of counted time; the sleep wakes at a byte or a key.
int wait_for_byte(int* escape) {
  long t = SILENCE_POLLS;
  while (!modem_pending()) {
    if (*escape) t = std::min(t, 1L);
    if (--t == 0) return 1;
    if (con_ready()) {
      take_key(escape);
      continue;
    }
    long passes = device_wait(t * PASS_US, WAKE_ANY) / PASS_US;
    if (passes > 1) t -= std::min(passes - 1, t - 1);
  }
  return 0;
}

// After XOFF: takes what the host still sends during DRAIN_POLLS polls,
// up to HARD_LIMIT bytes in all. What comes beyond stays queued for the
// next block (the queue loses nothing). Returns the new count.
int drain_after_xoff(uint8_t* area, int i, int* escape) {
  long polls = DRAIN_POLLS;
  while (polls > 0 && i < HARD_LIMIT) {
    if (modem_pending()) {
      uint8_t b = static_cast<uint8_t>(modem_in() & 0x7F);
      area[i++] = b;
      con_out(b);
      polls--;
      continue;
    }
    if (con_ready()) {
      take_key(escape);
      continue;
    }
    long passes = device_wait(polls * PASS_US, WAKE_ANY) / PASS_US;
    polls -= std::clamp(passes, 1L, polls);
  }
  return i;
}

// Records blocks into the file until the host is silent or Escape ends
// it; each block is written while the host is held with XOFF.
void receive_blocks(int handle) {
  uint8_t* area = capture_store.capture_area;
  int escape = 0;
  for (;;) {
    int i = 0;
    int silent = 0;
    while (i < BLOCK_LIMIT) {
      int m = modem_pending();
      if (m > QUEUE_HIGH && !term_state.xoff_sent) send_xoff();
      if (m == 0 && wait_for_byte(&escape)) {
        silent = 1;
        break;
      }
      uint8_t b = static_cast<uint8_t>(modem_in() & 0x7F);
      area[i++] = b;
      con_out(b);
      if (term_state.xoff_sent && m < QUEUE_LOW) send_xon();
    }
    modem_out(XOFF);
    i = drain_after_xoff(area, i, &escape);
    if (i > 0 && dos_write(handle, area, i) != i) {
      message("\nNo  Disk  Space  \a\n");
      nul_delay(1000);
      send_xon();
      return;
    }
    send_xon();
    // A full area leaves bytes queued: they go into the next block even
    // after silence or Escape.
    if (silent && i < HARD_LIMIT) return;
  }
}

}  // namespace

void upload_text() {
  term_state.last_received = 0;  // stale once the line has been read here
  char name[60];
  message("\nFILENAME TO UPLOAD  ( or CR to quit )  ==> ");
  read_line(name, sizeof name);
  int handle = -1;
  if (!name[0]) {
    message("\n(Back in Terminal Mode)\n");
  } else if ((handle = dos_open(name, 0)) < 0) {
    message("\nCant Open %s\n", name);
  } else {
    send_text(handle);
    dos_close(handle);
  }
  con_out(BEL);
}

void block_download() {
  term_state.last_received = 0;
  char name[61];
  if (!ask_receive_name("\nFile to Download into  ==>  ", name, sizeof name)) {
    message("\n(Back in Terminal Mode)\n");
    return;
  }
  int handle = open_for_append(name);
  if (handle < 0) {
    message("\n\tCannot Open %s\n", name);
    return;
  }
  char command[60];
  message("\nEnter Download Command to Host ==>  ");
  read_line(command, sizeof command);
  for (const char* p = command; *p; p++) modem_out(static_cast<uint8_t>(*p));
  modem_out(CR);
  if (!term_config.local_echo) skip_echo(static_cast<int>(strlen(command)) + 2);
  while (!modem_pending() && !con_ready() && !modem_gone()) device_wait(HELD_WAIT_US, WAKE_ANY);
  receive_blocks(handle);
  dos_close(handle);
}
