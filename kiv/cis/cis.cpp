// The host-driven transfer protocol of the online service.
#include "kiv/cis/cis.h"

#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/terminal/capture.h"
#include "platform/dos.h"

// The record functions report through this as well as by their result: cis_receive_record leaves
// the record's number here for cis_receive_file to judge, and cis_send_record counts on from the
// number last received or sent.
CisState cis;

namespace {

const char IDENTIFICATION[] = "#CPMHeath/Zenith,CC,NC,PA,PL\r";

// Ticks of every wait: the echo-wait parameter, 400 unless changed.
int16_t wait_ticks() {
  unsigned t = options.pace_loops;
  if (t == 0) t = CIS_WAIT_TICKS;
  // The cap keeps the cast from going negative: 40000 would become -25536.
  if (t > 32767) t = 32767;
  return static_cast<int16_t>(t);
}

// Bytes that terminal mode stored behind the SI before it showed the SI
// belong to the exchange: they are read from the ring first.
uint8_t* ring_pos;

int read_char() {
  // A null position, or one that has caught up with the write position, sends the read to the
  // line.
  if (ring_pos && ring_pos != capture.write_pos) {
    int b = *ring_pos;
    ring_pos = ring_next(ring_pos);
    return b;
  }
  return line_read(wait_ticks());
}

// Characters and time-outs are reported as 16-bit octal numbers.
unsigned octal(int c) { return static_cast<unsigned>(c) & 0xFFFF; }

void report_line_start() {
  if (cis.ascii) con_out('\n');
}

// Numbers run '1' to '9', then '0', then '1' again.
uint8_t next_record_number(uint8_t n) { return n >= '9' ? '0' : static_cast<uint8_t>(n + 1); }

}  // namespace

void cis_checksum_add(uint8_t byte) {
  unsigned c = cis.checksum;
  // Rotates the sum left one bit in eight, then adds with the carry brought back in. From 0x81,
  // adding 0xFF: the rotation gives 0x03, the sum is 0x102, and the carry makes it 0x03. One fold
  // is enough, as the sum is at most 0x1FE.
  c = ((c << 1) | (c >> 7)) & 0xFF;
  c += byte;
  if (c > 0xFF) c = (c + 1) & 0xFF;
  cis.checksum = static_cast<uint8_t>(c);
}

void cis_send_quoted(uint8_t byte) {
  // Quoting keeps ETX, EOT and the other framing bytes out of the data: 0x03 goes as DLE, 0x43,
  // and the receiver's mask with 0x1F restores it. 0x07 to 0x0D go bare.
  if (byte <= 0x06 || (byte >= 0x0E && byte <= 0x1F)) {
    line_send(DLE);
    line_send(static_cast<uint8_t>(byte | 0x40));
  } else {
    line_send(byte);
  }
}

int cis_confine_name(const char* from, char* name, int size) {
  // "B:\DIR\MY FILE.TXT" becomes "MYFILE.TXT"; a name ending in a separator is left empty and
  // refused.
  const char* start = from;
  for (const char* p = from; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') start = p + 1;
  int n = 0;
  for (const char* p = start; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ') continue;
    if (c < 0x21 || c > 0x7E || strchr("\"*?<>|", c)) return -1;
    if (n >= size - 1) return -1;
    name[n++] = static_cast<char>(c);
  }
  name[n] = 0;
  // Empty, "." and ".." fall here too: no hidden names, no way upward.
  if (n == 0 || name[0] == '.') return -1;
  return 0;
}

int cis_receive_record(uint8_t* buffer, int maximum) {
  for (;;) {
    int c;
    do {
      c = read_char();
      if (c == LINE_TIMEOUT || c == NAK) return -1;
    } while (c != SOH);

    c = read_char();
    if (c == LINE_TIMEOUT) return -1;
    cis.record = static_cast<uint8_t>(c);
    // The sum starts from the record number, as it does in cis_send_record, so a damaged number
    // fails the checksum too.
    cis.checksum = static_cast<uint8_t>(c);
    int length = 0;
    for (;;) {
      c = read_char();
      if (c == LINE_TIMEOUT || c == NAK) return -1;
      if (c == ETX) break;
      // Only a bare EOT marks the end of the file; a quoted one takes the DLE branch and stays
      // data. The EOT is also stored and summed, so this record has length 1 and passes the test
      // for n <= 0 in cis_receive_file.
      if (c == EOT) {
        cis.record = CIS_EOF_RECORD;
      } else if (c == DLE) {
        c = read_char();
        if (c == LINE_TIMEOUT) return -1;
        c &= 0x1F;
      }
      if (length >= maximum) return -1;
      buffer[length++] = static_cast<uint8_t>(c);
      if (cis.ascii) put_console_polled(c);
      // The sum covers the bytes after unquoting, so the DLEs themselves never enter it.
      cis_checksum_add(static_cast<uint8_t>(c));
    }
    int got = read_char();
    if (got == DLE) {
      got = read_char();
      if (got == LINE_TIMEOUT) return -1;
      got &= 0x1F;
    }
    if (got == LINE_TIMEOUT) return -1;
    if (got == cis.checksum) return length;
    report_line_start();
    con_printf("Error Checksum=0%o Got 0%o \n", octal(cis.checksum), octal(got));
    error_total++;
    line_send('/');
  }
}

int cis_send_record(const uint8_t* buffer, int length) {
  // The number moves on once, outside the loop: every retry carries the same number, by which the
  // host can tell a repetition from new data.
  cis.record = next_record_number(cis.record);
  for (int attempt = 0; attempt < CIS_TRIES; attempt++) {
    line_send(SOH);
    cis.checksum = cis.record;
    line_send(cis.record);
    if (length == 0) {
      // This EOT must go out bare; cis_send_quoted would turn it into ordinary data.
      line_send(EOT);
      cis_checksum_add(EOT);
    } else {
      for (int i = 0; i < length; i++) {
        cis_checksum_add(buffer[i]);
        cis_send_quoted(buffer[i]);
        if (cis.ascii) put_console_polled(buffer[i]);
      }
    }
    line_send(ETX);
    cis_send_quoted(cis.checksum);
    int reply = read_char();
    if (reply == '.') return 0;
    report_line_start();
    con_printf("Got 0%o for record ACK\n", octal(reply));
    if (reply == LINE_TIMEOUT) return -1;
    error_total++;
  }
  return -1;
}

int cis_read_chunk(uint8_t* buffer) {
  int n = 0;
  // With ^Z behind 100 bytes in ASCII mode, this call gives 100 and the next gives 0, which makes
  // cis_send_file send the end-of-file record.
  while (n < CIS_SEND_MAX && !cis.ctrl_z_seen) {
    uint8_t b;
    if (dos_read(transfer_files.transmit_handle, &b, 1) != 1) break;
    if (cis.ascii && b == CTRL_Z) {
      cis.ctrl_z_seen = 1;  // the data end here, for every later chunk too
      break;
    }
    buffer[n++] = b;
  }
  return n;
}

int cis_send_file() {
  cis.count = 0;
  cis.ctrl_z_seen = 0;
  for (;;) {
    int n = cis_read_chunk(transfer_buffer);
    if (n == 0) break;
    show_status_field("Char %u", static_cast<unsigned>(cis.count));
    if (cis_send_record(transfer_buffer, n) < 0) return -1;
    // The count is 16 bits wide and wraps: after 70000 bytes it shows 4464. It is only displayed,
    // so the transfer is not limited by it.
    cis.count = static_cast<uint16_t>(cis.count + n);
  }
  return cis_send_record(transfer_buffer, 0);
}

int cis_receive_file() {
  // The first data record must therefore be '2', whatever number the request carried; a first
  // record '1' would be acknowledged as a repetition and not written.
  uint8_t last = '1';
  int ended = 0;
  int failed = 0;
  cis.count = 0;
  show_status_field("Char %u", static_cast<unsigned>(cis.count));
  for (;;) {
    int n = cis_receive_record(transfer_buffer, CIS_RECEIVE_MAX);
    // An empty record stops the loop as a time-out does, with ended still 0, so the download
    // counts as failed.
    if (n <= 0) break;
    if (cis.record == CIS_EOF_RECORD) {
      ended = 1;
      break;
    }
    if (cis.record == last) {
      line_send('.');  // a repetition: already written
      continue;
    }
    if (cis.record != next_record_number(last)) {
      report_line_start();
      con_printf("Got record 0%o expecting 0%o\n", octal(cis.record), octal(last));
      break;
    }
    if (write_receive_bytes(transfer_buffer, n) < 0) {
      con_printf("\nDisk Full\n");
      failed = 1;
      break;
    }
    cis.count = static_cast<uint16_t>(cis.count + n);
    last = cis.record;
    // The '.' waits until the bytes are written, because it lets the host move on to the next
    // record.
    line_send('.');
    show_status_field("Char %u", static_cast<unsigned>(cis.count));
  }
  con_printf("%u Characters Received ", static_cast<unsigned>(cis.count));
  if (!ended || failed) {
    close_receive_file(1);
    return -1;
  }
  if (cis.ascii) {
    const uint8_t mark = CTRL_Z;
    if (write_receive_bytes(&mark, 1) < 0) {
      con_printf("\nDisk Full\n");
      close_receive_file(0);
      return -1;
    }
  }
  close_receive_file(0);
  // The end-of-file record is answered only after the ^Z is written and the file closed. The
  // failing paths return without this '.', and serve_requests sends NAK instead.
  line_send('.');
  return 0;
}

int cis_transfer() {
  // Cleared first so that the request itself is not echoed to the screen.
  cis.ascii = 0;
  int n = cis_receive_record(transfer_buffer, CIS_REQUEST_MAX);
  if (n <= 0) return -1;
  char request[CIS_REQUEST_MAX + 1];
  memcpy(request, transfer_buffer, static_cast<size_t>(n));
  request[n] = 0;
  char* cr = static_cast<char*>(memchr(request, '\r', static_cast<size_t>(n)));
  if (cr) *cr = 0;
  int length = static_cast<int>(strlen(request));
  if (length < 1) return -1;
  // In "UAREADME.TXT" the U asks for an upload, the A for ASCII mode, and the name starts at index
  // 2. A second letter other than A leaves the mode binary.
  cis.ascii = length >= 2 && request[1] == 'A';
  char name[CIS_REQUEST_MAX + 1];  // a name as long as a request holds
  int named = length >= 2 && cis_confine_name(request + 2, name, sizeof name) == 0;

  if (request[0] == 'U') {
    if (!named) return -1;
    close_transmit_file();
    if (open_transmit_file(name) < 0) return -1;
    // The request is accepted only once the file is open; the host must then send its own '.'
    // before any data goes out.
    line_send('.');
    int reply = read_char();
    int result = (reply == '.' && cis_send_file() == 0) ? 0 : -1;
    close_transmit_file();
    return result;
  }
  if (request[0] == 'D') {
    if (!named) return -1;
    if (transfer_files.receive_open) {
      // An open capture file keeps what it captured.
      dump_capture();
      close_receive_file(1);
    }
    if (open_receive_file(name) < 0) return -1;
    line_send('.');
    return cis_receive_file();
  }
  return -1;
}

namespace {

int serve_requests() {
  for (;;) {
    int c = read_char();
    if (c == ESC) {
      c = read_char();
      if (c == 'I') {
        show_status_field("CIS-IDENT");
        for (const char* p = IDENTIFICATION; *p; p++) line_send(static_cast<uint8_t>(*p));
        continue;
      }
      if (c == 'A') {
        if (cis_transfer() < 0) {
          line_send(NAK);
          return -1;
        }
        continue;
      }
      con_printf("Bad CIS request 0%o\n", octal(c));
      return -1;
    }
    // 0x8E and 0x8F are SO and SI with the top bit set. A time-out matches none of these tests and
    // ends as a bad request, without a NAK.
    if (c == '\n' || c == SO || c == 0x8E || c == ' ') return 0;
    if (c == SI || c == 0x8F) continue;
    con_printf("Bad CIS request 0%o\n", octal(c));
    return -1;
  }
}

}  // namespace

int serve_cis_host() {
  // Reading starts at the first byte not yet shown. The position goes back to the display
  // afterwards and is then cleared, so that later reads outside an exchange come from the line.
  ring_pos = capture.display_pos;
  int result = serve_requests();
  // What the exchange read from the ring is not shown.
  if (ring_pos) capture.display_pos = ring_pos;
  ring_pos = nullptr;
  return result;
}
