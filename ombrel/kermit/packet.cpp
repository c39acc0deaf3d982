// Kermit packet layer: the link record, packets and their check, the
// paced modem write, send-init fields, the data-field encoder and decoder,
// the file buffer and the console messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/core/core.h"
#include "ombrel/kermit/kermit.h"
#include "platform/dos.h"

KermitLink kermit_link;

namespace {

// The read time-out as counted time.
constexpr long READ_TIMEOUT_US = KERMIT_READ_POLLS * NUL_US;
// While a key waits, a wait for input would end at once: wait in short
// slices that only time wakes from.
constexpr long KEY_SLICE_US = 1000;
// Characters one packet read takes at most: a line that never stops
// talking without sending a good packet counts as silent.
constexpr int READ_CHAR_LIMIT = 1024;
constexpr int PACKET_SIZE = 100;  // MARK through end of line

// Bytes that arrived while a packet was being written (a reply that began
// before its end of line went out), kept for the next read.
constexpr int HELD_SIZE = 256;
uint8_t held[HELD_SIZE];
int held_first, held_count;

void hold(int c) {
  if (c < 0 || c == XON || c == XOFF || held_count == HELD_SIZE) return;
  held[(held_first + held_count++) % HELD_SIZE] = static_cast<uint8_t>(c);
}

uint8_t to_char(int value) { return static_cast<uint8_t>(value + 32); }
uint8_t value_of(int ch) { return static_cast<uint8_t>(ch - 32); }
uint8_t ctl(int ch) { return static_cast<uint8_t>(ch ^ 0x40); }

uint8_t block_check(uint8_t sum) { return static_cast<uint8_t>((sum + (sum >> 6)) & 63); }

// One byte, or -1 once left (microseconds of counted time) runs out.
int read_char_within(long& left) {
  for (;;) {
    if (modem_pending()) return modem_in();
    if (left <= 0 || modem_gone()) return -1;
    long slice = left;
    int wake = WAKE_ANY;
    // Past the send-init a key has no meaning here: it is taken and
    // dropped, so that it does not end every wait at once.
    while (kermit_link.drop_keys && con_ready()) con_in();
    if (con_ready()) {
      wake = 0;
      if (slice > KEY_SLICE_US) slice = KEY_SLICE_US;
    }
    long passed = device_wait(slice, wake);
    left -= passed > 0 ? passed : 1;
  }
}

// The next byte of the file being sent, -1 at its end, -2 when it cannot
// be read.
int next_file_byte() {
  KermitLink& k = kermit_link;
  if (k.file_pos >= k.file_len) {
    if (k.file_error) return -2;
    int n = dos_read(k.file, k.file_buf, KERMIT_FILE_BUFFER);
    if (n < 0) {
      k.file_error = 1;
      return -2;
    }
    if (n == 0) return -1;
    k.file_len = n;
    k.file_pos = 0;
  }
  return k.file_buf[k.file_pos++];
}

int flush_file_buffer() {
  KermitLink& k = kermit_link;
  if (k.file_error) return -1;
  if (k.file_pos > 0 && dos_write(k.file, k.file_buf, k.file_pos) != k.file_pos) {
    k.file_error = 1;
    return -1;
  }
  k.file_pos = 0;
  return 0;
}

}  // namespace

void modem_write_paced(const uint8_t* bytes, int count) {
  for (int i = 0; i < count; i++) {
    modem_out(bytes[i]);
    if (!modem_pending()) continue;
    int c = modem_in();
    if (c != XOFF) {
      hold(c);
      continue;
    }
    // Held: wait for the XON, but no longer than a read would.
    long left = READ_TIMEOUT_US;
    do hold(c = read_char_within(left));
    while (c >= 0 && c != XON);
  }
}

void kermit_forget_held() { held_first = held_count = 0; }

int kermit_put_quoted(int b, uint8_t* out) {
  uint8_t quote = kermit_link.send_quote;
  int low = b & 0x7F;
  int n = 0;
  if (low < 0x20 || low == 0x7F || low == quote) {
    out[n++] = quote;
    if (low != quote) b ^= 0x40;
  }
  out[n++] = static_cast<uint8_t>(b);
  return n;
}

void kermit_send_packet(uint8_t type, int seq, int len, const uint8_t* data) {
  KermitLink& k = kermit_link;
  for (int i = 0; i < k.pad_count; i++) modem_write_paced(&k.pad_char, 1);
  if (len < 0 || !data) len = 0;
  if (len > KERMIT_LEN_DATA_MAX) len = KERMIT_LEN_DATA_MAX;
  uint8_t packet[PACKET_SIZE];
  int n = 0;
  packet[n++] = SOH;
  packet[n++] = to_char(len + 3);
  packet[n++] = to_char(seq & 63);
  packet[n++] = type;
  for (int i = 0; i < len; i++) packet[n++] = data[i];
  uint8_t sum = 0;
  for (int i = 1; i < n; i++) sum = static_cast<uint8_t>(sum + packet[i]);
  packet[n++] = to_char(block_check(sum));
  packet[n++] = k.eol;
  modem_write_paced(packet, n);
}

int kermit_read_char() {
  if (held_count > 0) {
    int c = held[held_first];
    held_first = (held_first + 1) % HELD_SIZE;
    held_count--;
    return c;
  }
  long left = READ_TIMEOUT_US;
  return read_char_within(left);
}

int kermit_receive_packet(int* length, int* sequence, uint8_t* data) {
  int budget = READ_CHAR_LIMIT;
  auto next = [&budget]() { return --budget < 0 ? -1 : kermit_read_char(); };
  int c;
  do {
    c = next();
    if (c < 0) return 0;
  } while (c != SOH);
  // Each pass reads what follows a mark; a mark anywhere starts anew.
  for (;;) {
    uint8_t header[3];  // LEN, SEQ, TYPE
    uint8_t sum = 0;
    bool marked = false;
    for (int i = 0; i < 3 && !marked; i++) {
      if ((c = next()) < 0) return 0;
      marked = c == SOH;
      header[i] = static_cast<uint8_t>(c);
      sum = static_cast<uint8_t>(sum + c);
      // A LEN outside '#'..'~' cannot be a packet of ours: as a bad check.
      if (i == 0 && !marked && (c < '#' || c > '~')) return 0;
    }
    if (marked) continue;
    int len = value_of(header[0]) - 3;
    for (int i = 0; i < len && !marked; i++) {
      if ((c = next()) < 0) return 0;
      marked = c == SOH;
      sum = static_cast<uint8_t>(sum + c);
      data[i] = static_cast<uint8_t>(c);
    }
    if (marked) continue;
    data[len] = 0;
    if ((c = next()) < 0) return 0;
    if (c == SOH) continue;
    *length = len;
    *sequence = value_of(header[1]);
    return block_check(sum) == value_of(c) ? header[2] : 0;
  }
}

void kermit_put_params(uint8_t* buf) {
  const KermitLink& k = kermit_link;
  buf[0] = to_char(k.my_maxl);
  buf[1] = to_char(k.my_time);
  buf[2] = to_char(k.my_npad);
  buf[3] = ctl(k.my_padc);
  buf[4] = to_char(k.my_eol);
  buf[5] = k.my_quote;
}

void kermit_take_params(const uint8_t* buf, int count) {
  KermitLink& k = kermit_link;
  int maxl = count > 0 ? value_of(buf[0]) : 0;
  if (maxl == 0) maxl = KERMIT_DEFAULT_MAXL;
  if (maxl > KERMIT_DATA_SIZE) maxl = KERMIT_DATA_SIZE;
  k.their_maxl = static_cast<uint16_t>(maxl);
  k.their_time = count > 1 ? value_of(buf[1]) : KERMIT_DEFAULT_TIME;
  k.pad_count = count > 2 ? value_of(buf[2]) : 0;
  k.pad_char = count > 3 ? ctl(buf[3]) : NUL;
  k.eol = count > 4 ? value_of(buf[4]) : CR;
  if (k.eol == 0) k.eol = CR;
  k.send_quote = count > 5 ? buf[5] : '#';
  if (!kermit_prefix_char(k.send_quote)) k.send_quote = '#';
}

int kermit_fill_data(uint8_t* buf) {
  KermitLink& k = kermit_link;
  int limit = k.their_maxl - 8;
  int count = 0;
  for (;;) {
    int b = next_file_byte();
    if (b == -2) return KERMIT_READ_ERROR;
    if (b < 0) break;
    count += kermit_put_quoted(b, buf + count);
    if (count >= limit) return count;
  }
  return count > 0 ? count : KERMIT_END_OF_FILE;
}

int kermit_decode(const uint8_t* buf, int len, uint8_t* out) {
  uint8_t quote = kermit_link.my_quote;
  int n = 0;
  for (int i = 0; i < len; i++) {
    uint8_t c = buf[i];
    if (c == quote && i + 1 < len) {
      c = buf[++i];
      if ((c & 0x7F) != quote) c ^= 0x40;
    }
    out[n++] = c;
  }
  out[n] = 0;
  return n;
}

int kermit_store_data(const uint8_t* buf, int len) {
  KermitLink& k = kermit_link;
  uint8_t bytes[KERMIT_DATA_SIZE + 1];
  if (len > KERMIT_DATA_SIZE) len = KERMIT_DATA_SIZE;
  int n = kermit_decode(buf, len, bytes);
  if (k.file_error) return -1;
  for (int i = 0; i < n; i++) {
    k.file_buf[k.file_pos++] = bytes[i];
    if (k.file_pos == KERMIT_FILE_BUFFER && flush_file_buffer() != 0) return -1;
  }
  return 0;
}

namespace {

// A file just opened (handle) becomes the one the buffer serves; -1 when
// it could not be opened.
int take_file(int handle, int16_t writing) {
  KermitLink& k = kermit_link;
  if (handle < 0) return -1;
  k.file = handle;
  k.file_pos = k.file_len = 0;
  k.file_error = 0;
  k.file_writing = writing;
  return 0;
}

}  // namespace

int kermit_open_read(const char* path) { return take_file(dos_open(path, 0), 0); }

int kermit_create_write_exact(const char* name) { return take_file(dos_create_exact(name), 1); }

int kermit_close_file() {
  KermitLink& k = kermit_link;
  if (k.file == 0) return 0;
  int result = 0;
  if (k.file_writing && flush_file_buffer() != 0) result = -1;
  dos_close(k.file);
  k.file = 0;
  k.file_pos = k.file_len = 0;
  return result;
}

void kermit_send_error(const char* text) {
  KermitLink& k = kermit_link;
  int room = (k.their_maxl ? k.their_maxl : KERMIT_DEFAULT_MAXL) - 3;
  if (room > KERMIT_LEN_DATA_MAX) room = KERMIT_LEN_DATA_MAX;
  uint8_t field[KERMIT_DATA_SIZE];
  int n = 0;
  for (const char* p = text; *p && n + 2 <= room; p++) n += kermit_put_quoted(static_cast<uint8_t>(*p), field + n);
  kermit_send_packet('E', k.seq, n, field);
}

// Each message first clears the line it is written on: the progress
// line ends in a bare CR and would show through a shorter text.
void kermit_message(const char* format, ...) {
  char text[258];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  message("%sKermit: %s\n", CLEAR_LINE, text);
}

void kermit_printable(const uint8_t* text, int len, char* out, int size) {
  int n = 0;
  for (int i = 0; i < len && n < size - 3; i++) {
    uint8_t c = text[i];
    if (c < ' ' || c == 0x7F) {
      out[n++] = '^';
      out[n++] = static_cast<char>(c ^ 0x40);
    } else if (c >= 0x80 && (c < 0xA0 || c == 0xFF)) {
      out[n++] = '?';
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = 0;
}

void kermit_show_remote_error(const uint8_t* text, int len) {
  uint8_t bytes[KERMIT_DATA_SIZE + 1];
  if (len > KERMIT_DATA_SIZE) len = KERMIT_DATA_SIZE;
  int n = kermit_decode(text, len, bytes);
  char shown[2 * KERMIT_DATA_SIZE + 1];
  kermit_printable(bytes, n, shown, sizeof shown);
  message("%sKermit aborting with this error from remote host:\n%s\n", CLEAR_LINE, shown);
}

bool kermit_may_try() {
  KermitLink& k = kermit_link;
  if (k.tries > k.retry_limit) return false;
  k.tries++;
  return true;
}

int kermit_run_states(uint8_t first, const char* progress, uint8_t (*step)(uint8_t state)) {
  KermitLink& k = kermit_link;
  k.state = first;
  k.seq = 0;
  k.tries = 0;
  k.drop_keys = 0;
  int16_t packets_shown = 0;
  for (;;) {
    k.drop_keys = k.state != 'S' && k.state != 'R';
    message(progress, packets_shown, k.tries);
    if (k.tries == 0) packets_shown++;
    if (k.state == 'C' || k.state == 'A') {
      k.drop_keys = 0;
      if (k.state == 'C') return 1;
      kermit_close_file();
      return 0;
    }
    if (k.state == 'F') packets_shown = 0;
    k.state = step(k.state);
  }
}
