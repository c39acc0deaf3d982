// Kermit packet layer: the link record, packets and their check, the
// paced modem write, send-init fields, the data-field encoder and decoder,
// the file buffer and the console messages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "ombrel/kermit/kermit.h"
#include "platform/dos.h"
#include "platform/platform.h"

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
constexpr int HELD_SIZE = 8192;
uint8_t held[HELD_SIZE];
int held_first, held_count;

// With an extended remote every byte is kept: its packets may come
// while ours go out (windows), with XON and XOFF as data.
void hold(int c) {
  if (c < 0 || held_count == HELD_SIZE) return;
  if (!kermit_link.extended_remote && (c == XON || c == XOFF)) return;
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
    if (c != XOFF || kermit_link.extended_remote) {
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

namespace {

// The control bytes a line or a remote may act on (the mark, end of line,
// flow control, interrupt): the only ones quoted with light quoting.
bool line_control(int low) {
  return low == NUL || low == SOH || low == 0x03 || low == LF || low == CR || low == XON || low == XOFF || low == 0x7F;
}

int check_length(int type) { return type == 2 ? 2 : type == 3 ? 3 : 1; }

// MARK through end of line of the longest packet.
uint8_t packet[KERMIT_LONG_MAX + 16];

void send_checked(uint8_t type, int seq, int len, const uint8_t* data, int chkt) {
  KermitLink& k = kermit_link;
  for (int i = 0; i < k.pad_count; i++) modem_write_paced(&k.pad_char, 1);
  if (len < 0 || !data) len = 0;
  int check = check_length(chkt);
  bool long_packet = (k.capas & KERMIT_CAPAS_LONG) && len + 2 + check > KERMIT_DATA_SIZE;
  int most = long_packet ? KERMIT_LONG_MAX - check : KERMIT_DATA_SIZE - 2 - check;
  if (len > most) len = most;
  int n = 0;
  packet[n++] = SOH;
  if (long_packet) {
    int total = len + check;
    packet[n++] = to_char(0);
    packet[n++] = to_char(seq & 63);
    packet[n++] = type;
    packet[n++] = to_char(total / 95);
    packet[n++] = to_char(total % 95);
    n += kermit_block_check(1, packet + 1, 5, packet + n);
  } else {
    packet[n++] = to_char(len + 2 + check);
    packet[n++] = to_char(seq & 63);
    packet[n++] = type;
  }
  if (len > 0) memcpy(packet + n, data, static_cast<size_t>(len));
  n += len;
  n += kermit_block_check(chkt, packet + 1, n - 1, packet + n);
  packet[n++] = k.eol;
  modem_write_paced(packet, n);
}

}  // namespace

uint16_t kermit_crc16(const uint8_t* bytes, int count) {
  uint16_t crc = 0;
  for (int i = 0; i < count; i++) {
    uint16_t c = bytes[i];
    uint16_t q = (crc ^ c) & 0x0F;
    crc = static_cast<uint16_t>((crc >> 4) ^ (q * 0x1081));
    q = (crc ^ (c >> 4)) & 0x0F;
    crc = static_cast<uint16_t>((crc >> 4) ^ (q * 0x1081));
  }
  return crc;
}

int kermit_block_check(int type, const uint8_t* bytes, int count, uint8_t* out) {
  if (type == 3) {
    uint16_t crc = kermit_crc16(bytes, count);
    out[0] = to_char((crc >> 12) & 0x0F);
    out[1] = to_char((crc >> 6) & 0x3F);
    out[2] = to_char(crc & 0x3F);
    return 3;
  }
  unsigned sum = 0;
  for (int i = 0; i < count; i++) sum += bytes[i];
  if (type == 2) {
    sum &= 0xFFF;
    out[0] = to_char((sum >> 6) & 0x3F);
    out[1] = to_char(sum & 0x3F);
    return 2;
  }
  out[0] = to_char(block_check(static_cast<uint8_t>(sum)));
  return 1;
}

int kermit_put_quoted(int b, uint8_t* out) {
  const KermitLink& k = kermit_link;
  uint8_t quote = k.send_quote;
  int n = 0;
  if (k.bin_quote && (b & 0x80)) {
    out[n++] = k.bin_quote;
    b &= 0x7F;
  }
  int low = b & 0x7F;
  bool control = low < 0x20 || low == 0x7F;
  if (control && (!k.light_quoting || line_control(low))) {
    out[n++] = quote;
    b ^= 0x40;
  } else if (low == quote || (k.bin_quote && low == k.bin_quote) || (k.rept && low == k.rept)) {
    out[n++] = quote;
  }
  out[n++] = static_cast<uint8_t>(b);
  return n;
}

void kermit_send_packet(uint8_t type, int seq, int len, const uint8_t* data) {
  send_checked(type, seq, len, data, type == 'S' ? 1 : kermit_link.chkt);
}

void kermit_send_init_answer(int seq, int len, const uint8_t* data) { send_checked('Y', seq, len, data, 1); }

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
  KermitLink& k = kermit_link;
  bool long_ok = k.capas & KERMIT_CAPAS_LONG;
  int budget = READ_CHAR_LIMIT + (long_ok ? 2 * KERMIT_LONG_MAX : 0);
  k.timed_out = 0;
  auto next = [&budget, &k]() {
    int c = --budget < 0 ? -1 : kermit_read_char();
    if (c < 0) k.timed_out = 1;
    return c;
  };
  int c;
  do {
    c = next();
    if (c < 0) return 0;
  } while (c != SOH);
  // Each pass reads what follows a mark; a mark anywhere starts anew.
  for (;;) {
    uint8_t header[6];  // LEN, SEQ, TYPE, and for a long packet LENX1, LENX2, HCHECK
    bool marked = false;
    int header_len = 3;
    for (int i = 0; i < header_len && !marked; i++) {
      if ((c = next()) < 0) return 0;
      marked = c == SOH;
      header[i] = static_cast<uint8_t>(c);
      // A LEN outside '#'..'~' (but a long packet's ' ') or a SEQ outside
      // ' '..'_' cannot be a packet of ours: as a bad check.
      if (i == 0 && !marked && c == ' ' && long_ok)
        header_len = 6;
      else if (i == 0 && !marked && (c < '#' || c > '~'))
        return 0;
      if (i == 1 && !marked && (c < ' ' || c > '_')) return 0;
    }
    if (marked) continue;
    int chkt = header[2] == 'S' ? 1 : k.chkt;
    int check = check_length(chkt);
    int total;
    if (header_len == 6) {
      uint8_t hcheck;
      kermit_block_check(1, header, 5, &hcheck);
      if (hcheck != header[5]) return 0;
      total = value_of(header[3]) * 95 + value_of(header[4]);
      if (total >= KERMIT_BUF_SIZE) return 0;
    } else {
      total = value_of(header[0]) - 2;
    }
    int len = total - check;
    if (len < 0) return 0;
    for (int i = 0; i < len && !marked; i++) {
      if ((c = next()) < 0) return 0;
      marked = c == SOH;
      data[i] = static_cast<uint8_t>(c);
    }
    if (marked) continue;
    data[len] = 0;
    uint8_t got[3];
    for (int i = 0; i < check && !marked; i++) {
      if ((c = next()) < 0) return 0;
      marked = c == SOH;
      got[i] = static_cast<uint8_t>(c);
    }
    if (marked) continue;
    // The check covers LEN through the data as they came.
    memcpy(packet, header, static_cast<size_t>(header_len));
    memcpy(packet + header_len, data, static_cast<size_t>(len));
    uint8_t want[3];
    kermit_block_check(chkt, packet, header_len + len, want);
    *length = len;
    *sequence = value_of(header[1]);
    return memcmp(want, got, static_cast<size_t>(check)) == 0 ? header[2] : 0;
  }
}

namespace {

// A QBIN, REPT or QCTL field's character when it may be one.
uint8_t prefix_or(int c, uint8_t otherwise) { return kermit_prefix_char(c) ? static_cast<uint8_t>(c) : otherwise; }

// The 8th-bit prefix both sides accept: one side names a character and
// the other says Y or names the same one.
uint8_t agree_bin_quote(uint8_t mine, uint8_t theirs) {
  if (kermit_prefix_char(mine) && (theirs == 'Y' || theirs == mine)) return mine;
  if (mine == 'Y' && kermit_prefix_char(theirs)) return theirs;
  return 0;
}

// The QBIN this side offers: a prefix on a line with parity.
uint8_t my_bin_quote() { return term_config.parity_index != 0 ? '&' : 'Y'; }

}  // namespace

void kermit_basic_link() {
  KermitLink& k = kermit_link;
  k.chkt = 1;
  k.bin_quote = 0;
  k.rept = 0;
  k.capas = 0;
  k.window = 1;
  k.send_max = 0;
  k.light_quoting = 0;
  k.extended_remote = 0;
  k.basic_only = kermit_basic_option;
}

int kermit_put_params(uint8_t* buf, bool answer) {
  const KermitLink& k = kermit_link;
  buf[0] = to_char(k.my_maxl);
  buf[1] = to_char(k.my_time);
  buf[2] = to_char(k.my_npad);
  buf[3] = ctl(k.my_padc);
  buf[4] = to_char(k.my_eol);
  buf[5] = k.my_quote;
  if (k.basic_only || (answer && !k.extended_remote)) return 6;
  uint8_t capas = KERMIT_CAPAS_LONG | KERMIT_CAPAS_WINDOWS | KERMIT_CAPAS_ATTRIBUTES;
  if (answer) {
    buf[6] = k.bin_quote ? k.bin_quote : 'Y';
    buf[7] = static_cast<uint8_t>('0' + k.chkt);
    buf[8] = k.rept ? k.rept : ' ';
    capas = k.capas;
  } else {
    buf[6] = my_bin_quote();
    buf[7] = static_cast<uint8_t>('0' + k.my_chkt);
    buf[8] = k.my_rept;
  }
  buf[9] = to_char(capas);
  buf[10] = to_char(answer && (k.capas & KERMIT_CAPAS_WINDOWS) ? k.window : k.my_window);
  buf[11] = to_char(KERMIT_LONG_MAX / 95);
  buf[12] = to_char(KERMIT_LONG_MAX % 95);
  return 13;
}

void kermit_take_params(const uint8_t* buf, int count, bool as_sender) {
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
  bool basic = k.basic_only;
  kermit_basic_link();
  k.basic_only = basic;
  if (basic || count <= 6) return;
  k.extended_remote = 1;
  uint8_t theirs_qbin = buf[6];
  uint8_t bin = agree_bin_quote(my_bin_quote(), theirs_qbin);
  int chkt = count > 7 ? buf[7] - '0' : 1;
  if (chkt < 1 || chkt > 3) chkt = 1;
  if (as_sender && chkt != k.my_chkt) chkt = 1;
  k.chkt = static_cast<uint8_t>(chkt);
  uint8_t rept = count > 8 ? prefix_or(buf[8], 0) : 0;
  if (as_sender && rept != k.my_rept) rept = 0;
  int capas = 0, at = 9;
  if (count > at) {
    capas = value_of(buf[at]);
    while (at < count && (value_of(buf[at]) & 1)) at++;
    at++;
  }
  capas &= KERMIT_CAPAS_LONG | KERMIT_CAPAS_WINDOWS | KERMIT_CAPAS_ATTRIBUTES;
  int window = count > at ? value_of(buf[at]) : 1;
  int long_max = count > at + 2 ? value_of(buf[at + 1]) * 95 + value_of(buf[at + 2]) : 0;
  // Prefixes must differ from each other and from the quote.
  if (bin == k.send_quote || bin == k.my_quote) bin = 0;
  if (rept == k.send_quote || rept == k.my_quote || (rept && rept == bin)) rept = 0;
  k.bin_quote = bin;
  k.rept = rept;
  k.capas = static_cast<uint8_t>(capas);
  if (capas & KERMIT_CAPAS_WINDOWS) {
    if (window < 1) window = 1;
    if (window > k.my_window) window = k.my_window;
    k.window = static_cast<uint8_t>(window);
  } else {
    k.capas &= ~KERMIT_CAPAS_WINDOWS;
  }
  if (capas & KERMIT_CAPAS_LONG) {
    if (long_max <= 0) long_max = KERMIT_DEFAULT_LONG;
    if (long_max > KERMIT_LONG_MAX) long_max = KERMIT_LONG_MAX;
    if (long_max <= KERMIT_DATA_SIZE) k.capas &= ~KERMIT_CAPAS_LONG;
    k.send_max = static_cast<uint16_t>(long_max);
  }
  // A remote that speaks the extensions takes control bytes as data.
  k.light_quoting = 1;
}

namespace {

// The next byte of the file without taking it: -1 at its end or on an
// error (the next take reports which).
int peek_file_byte() {
  KermitLink& k = kermit_link;
  int b = next_file_byte();
  if (b >= 0) k.file_pos--;
  return b;
}

// Data characters a packet holds now.
int data_room() {
  KermitLink& k = kermit_link;
  if (!(k.capas & KERMIT_CAPAS_LONG)) return k.their_maxl - 8;
  int room = k.send_max - check_length(k.chkt) - 5;  // the widest encoded byte
  if (k.data_limit == 0 || k.data_limit > room) k.data_limit = static_cast<uint16_t>(room);
  return k.data_limit;
}

}  // namespace

int kermit_fill_data(uint8_t* buf) {
  KermitLink& k = kermit_link;
  int limit = data_room();
  int count = 0;
  for (;;) {
    int b = next_file_byte();
    if (b == -2) return KERMIT_READ_ERROR;
    if (b < 0) break;
    k.file_done++;
    int run = 1;
    if (k.rept) {
      while (run < 94 && peek_file_byte() == b) {
        next_file_byte();
        run++;
      }
      k.file_done += run - 1;
      if (run == 2) {  // a pair costs less as itself twice
        count += kermit_put_quoted(b, buf + count);
        run = 1;
      } else if (run > 2) {
        buf[count++] = k.rept;
        buf[count++] = to_char(run);
      }
    }
    count += kermit_put_quoted(b, buf + count);
    if (count >= limit) return count;
  }
  return count > 0 ? count : KERMIT_END_OF_FILE;
}

namespace {

// Walks a received field, calling put(byte) for each byte it stands for;
// false from put stops the walk.
template <typename Put>
void decode_field(const uint8_t* buf, int len, Put put) {
  const KermitLink& k = kermit_link;
  uint8_t quote = k.my_quote;
  for (int i = 0; i < len; i++) {
    uint8_t c = buf[i];
    int run = 1;
    if (k.rept && c == k.rept && i + 2 < len) {
      run = value_of(buf[++i]);
      c = buf[++i];
    }
    uint8_t high = 0;
    if (k.bin_quote && c == k.bin_quote && i + 1 < len) {
      high = 0x80;
      c = buf[++i];
    }
    if (c == quote && i + 1 < len) {
      c = buf[++i];
      int low = c & 0x7F;
      if (low != quote && !(k.bin_quote && low == k.bin_quote) && !(k.rept && low == k.rept)) c ^= 0x40;
    }
    c |= high;
    for (int r = 0; r < run; r++)
      if (!put(c)) return;
  }
}

}  // namespace

int kermit_decode(const uint8_t* buf, int len, uint8_t* out) {
  int n = 0;
  decode_field(buf, len, [&](uint8_t c) {
    if (n >= len) return false;
    out[n++] = c;
    return true;
  });
  out[n] = 0;
  return n;
}

int kermit_store_data(const uint8_t* buf, int len) {
  KermitLink& k = kermit_link;
  if (k.file_error) return -1;
  bool ok = true;
  decode_field(buf, len, [&](uint8_t c) {
    k.file_buf[k.file_pos++] = c;
    k.file_done++;
    if (k.file_pos == KERMIT_FILE_BUFFER && flush_file_buffer() != 0) ok = false;
    return ok;
  });
  return ok ? 0 : -1;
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
  int room = (k.their_maxl ? k.their_maxl : KERMIT_DEFAULT_MAXL) - 2 - check_length(k.chkt);
  if (room > KERMIT_LEN_DATA_MAX) room = KERMIT_LEN_DATA_MAX;
  uint8_t field[KERMIT_DATA_SIZE];
  int n = 0;
  for (const char* p = text; *p && n + 3 <= room; p++) n += kermit_put_quoted(static_cast<uint8_t>(*p), field + n);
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
  k.file_length = -1;
  k.data_limit = 0;
  k.clean_run = 0;
  kermit_basic_link();
  int16_t packets_shown = 0;
  for (;;) {
    k.drop_keys = k.state != 'S' && k.state != 'R';
    message(progress, packets_shown, k.tries);
    // What the remote's attributes announced, as done so far.
    if (k.file_length > 0) message("  %lld%%", static_cast<long long>(k.file_done * 100 / k.file_length));
    message("\r");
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

namespace {

// One attribute: its tag, tochar(length), the value.
int put_attribute(uint8_t* buf, char tag, const char* value) {
  int n = static_cast<int>(strlen(value));
  buf[0] = static_cast<uint8_t>(tag);
  buf[1] = to_char(n);
  memcpy(buf + 2, value, static_cast<size_t>(n));
  return n + 2;
}

}  // namespace

int kermit_put_attributes(uint8_t* buf) {
  KermitLink& k = kermit_link;
  char value[40];
  int n = 0;
  snprintf(value, sizeof value, "%ld", static_cast<long>((k.file_size + 1023) / 1024));
  n += put_attribute(buf + n, '!', value);
  snprintf(value, sizeof value, "%ld", static_cast<long>(k.file_size));
  n += put_attribute(buf + n, '1', value);
  // The date from the directory entry (a search by FCB, which leaves the
  // file search of the sender alone): DOS time at entry offset 22, date
  // at 24, behind the drive byte. Found for a file of a current directory.
  uint8_t dta[128];
  Fcb fcb;
  const char* end = nullptr;
  dos_set_dta(dta);
  if (dos_parse_fcb(k.path, &fcb, 0, &end) == 0 && end && *end == 0 && dos_search_first(&fcb) == 0) {
    unsigned time = dta[23] | dta[24] << 8, date = dta[25] | dta[26] << 8;
    snprintf(value, sizeof value, "%04u%02u%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
             time >> 11, (time >> 5) & 63, (time & 31) * 2);
    n += put_attribute(buf + n, '#', value);
  }
  return n;
}

void kermit_take_attributes(const uint8_t* buf, int len) {
  KermitLink& k = kermit_link;
  long long exact = -1, kilobytes = -1;
  for (int i = 0; i + 1 < len;) {
    char tag = static_cast<char>(buf[i]);
    int n = value_of(buf[i + 1]);
    if (n < 0 || n > 94 || i + 2 + n > len) break;
    char value[96];
    memcpy(value, buf + i + 2, static_cast<size_t>(n));
    value[n] = 0;
    char* end = nullptr;
    long long v = strtoll(value, &end, 10);
    bool number = n > 0 && end && *end == 0 && v >= 0;
    if (tag == '1' && number) exact = v;
    if (tag == '!' && number) kilobytes = v;
    i += 2 + n;
  }
  if (exact >= 0)
    k.file_length = exact;
  else if (kilobytes >= 0 && kilobytes < (1LL << 40))
    k.file_length = kilobytes * 1024;
}
