// Kermit sender: the shift F7 command (prompt, file search, result) and
// the state machine send-init, file header, data, end of file, break.
#include <cstdio>
#include <cstring>

#include "common/devices.h"
#include "ombrel/core/core.h"
#include "ombrel/filemgr/next_match.h"
#include "ombrel/kermit/kermit.h"
#include "platform/dos.h"

namespace {

int reply_len;  // data characters of the last reply, in reply_buf

// Reads the reply to the packet just sent: 'Y' when it acknowledges the
// current packet, 0 when the packet goes again, 'A' to abort. A NAK of
// the next packet acknowledges this one, except during the send-init.
int await_reply(bool nak_next_is_ack) {
  KermitLink& k = kermit_link;
  int num = 0;
  reply_len = 0;
  int type = kermit_receive_packet(&reply_len, &num, k.reply_buf);
  switch (type) {
    case 'N':
      return nak_next_is_ack && kermit_previous(num) == k.seq ? 'Y' : 0;
    case 'Y':
      return num == k.seq ? 'Y' : 0;
    case 'E':
      kermit_show_remote_error(k.reply_buf, reply_len);
      return 'A';
    case 0:
      return 0;
    default:
      return 'A';
  }
}

// Sends the current packet and reads its reply: 'Y' with seq stepped on
// and tries back at 0, 'A' to abort, else stay (the state that sends the
// packet again; the packet's type unless given).
uint8_t exchange(uint8_t type, int len, const uint8_t* data, bool nak_next_is_ack, uint8_t stay = 0) {
  KermitLink& k = kermit_link;
  kermit_send_packet(type, k.seq, len, data);
  int reply = await_reply(nak_next_is_ack);
  if (reply != 'Y') return reply == 'A' ? 'A' : stay ? stay : type;
  k.tries = 0;
  k.seq = kermit_next(k.seq);
  return 'Y';
}

// The host's own name of the file the search found (a long name rather
// than its 8.3 alias), else the name found.
void take_send_name(const char* found) {
  KermitLink& k = kermit_link;
  char host[1024];
  const char* name = found;
  if (dos_host_path(k.path, host, sizeof host) == 0) {
    const char* base = host;
    for (const char* p = host; *p; p++)
      if (*p == '/') base = p + 1;
    if (*base) name = base;
  }
  snprintf(k.send_name, sizeof k.send_name, "%.*s", static_cast<int>(sizeof k.send_name - 1), name);
}

// The next file of the search on path; false when there are no more. A
// directory's own entries "." and ".." are never files to send.
bool find_next_file() {
  KermitLink& k = kermit_link;
  char found[13];
  for (;;) {
    if (next_match(k.path, found, &k.file_size) != 1) return false;
    if (strcmp(found, ".") != 0 && strcmp(found, "..") != 0) break;
  }
  take_send_name(found);
  return true;
}

// A file that cannot be read: told here and to the remote.
uint8_t local_failure(const char* what) {
  KermitLink& k = kermit_link;
  char text[KERMIT_PATH_SIZE + 40];
  snprintf(text, sizeof text, "%s %.*s", what, static_cast<int>(sizeof k.path - 1), k.path);
  kermit_message("%s", text);
  kermit_send_error(text);
  return 'A';
}

// Packets in flight with sliding windows, by sequence number modulo 32
// (a window holds 31 at most).
struct Slot {
  uint8_t data[KERMIT_BUF_SIZE];
  int16_t len;
  uint16_t tries;
  int16_t acked;
  int16_t resent;  // sent again since the last ACK: a further NAK waits for one
};
Slot slots[32];
int window_low;     // the oldest packet not acknowledged
int window_count;   // packets sent and not yet slid out
bool window_ended;  // the file has no more data

Slot& slot_of(int seq) { return slots[seq & 31]; }

// A packet had to go again: later ones are made shorter, and grow back
// after a run of packets that went through at once.
void note_retry() {
  KermitLink& k = kermit_link;
  k.clean_run = 0;
  if ((k.capas & KERMIT_CAPAS_LONG) && k.data_limit > 2 * KERMIT_DATA_SIZE) k.data_limit /= 2;
}

void note_clean() {
  KermitLink& k = kermit_link;
  if (++k.clean_run >= 16 && (k.capas & KERMIT_CAPAS_LONG)) {
    k.clean_run = 0;
    k.data_limit = static_cast<uint16_t>(2 * k.data_limit);  // cut back to the room at the next fill
  }
}

uint8_t next_data_state();

// After the header (and attributes): the data, one packet at a time or
// through the window.
uint8_t first_data_state() {
  KermitLink& k = kermit_link;
  if (k.window <= 1) return next_data_state();
  window_low = k.seq;
  window_count = 0;
  window_ended = false;
  return 'W';
}

void send_slot(int seq) {
  Slot& s = slot_of(seq);
  kermit_send_packet('D', seq, s.len, s.data);
}

// Sliding windows: fills the window, then takes one reply. Each packet
// has its own attempts; a NAK or a silence sends again only the packet
// concerned (a silence: the oldest one).
uint8_t window_step() {
  KermitLink& k = kermit_link;
  while (window_count < k.window && !window_ended) {
    int seq = (window_low + window_count) & 63;
    Slot& s = slot_of(seq);
    int n = kermit_fill_data(s.data);
    if (n == KERMIT_READ_ERROR) return local_failure("Cannot read file");
    if (n == KERMIT_END_OF_FILE) {
      window_ended = true;
      break;
    }
    s.len = static_cast<int16_t>(n);
    s.tries = 1;
    s.acked = 0;
    s.resent = 0;
    window_count++;
    send_slot(seq);
  }
  if (window_count == 0) {
    k.seq = static_cast<uint16_t>(window_low);
    k.tries = 0;
    return 'Z';
  }
  int num = 0;
  reply_len = 0;
  int type = kermit_receive_packet(&reply_len, &num, k.reply_buf);
  int at = (num - window_low) & 63;  // place in the window
  int resend = -1;
  switch (type) {
    case 'Y':
      if (at < window_count && !slot_of(num).acked) {
        slot_of(num).acked = 1;
        if (slot_of(num).tries == 1) note_clean();
      }
      for (int i = 0; i < window_count; i++) slot_of(window_low + i).resent = 0;
      break;
    case 'N':
      // A receiver NAKs its oldest missing packet at every damaged one:
      // the packet goes again once until the next ACK.
      if (at < window_count && !slot_of(num).acked) {
        if (!slot_of(num).resent) resend = num;
        break;
      }
      // A NAK beyond the window acknowledges nothing (the receiver may
      // not know what a damaged packet was).
      break;
    case 0:
      // A damaged reply is followed by others; silence sends the oldest
      // packet again.
      if (!k.timed_out) break;
      for (int i = 0; i < window_count && resend < 0; i++)
        if (!slot_of(window_low + i).acked) resend = (window_low + i) & 63;
      break;
    case 'E':
      kermit_show_remote_error(k.reply_buf, reply_len);
      return 'A';
    default:
      return 'A';
  }
  if (resend >= 0) {
    Slot& s = slot_of(resend);
    if (s.tries > k.retry_limit) return 'A';
    s.tries++;
    s.resent = 1;
    k.tries = static_cast<uint16_t>(s.tries - 1);
    note_retry();
    send_slot(resend);
  }
  while (window_count > 0 && slot_of(window_low).acked) {
    window_low = (window_low + 1) & 63;
    window_count--;
    k.tries = 0;
  }
  return 'W';
}

// The next data field, and the state it leads to.
uint8_t next_data_state() {
  KermitLink& k = kermit_link;
  int n = kermit_fill_data(k.packet_buf);
  if (n == KERMIT_READ_ERROR) return local_failure("Cannot read file");
  k.data_len = static_cast<int16_t>(n);
  return n == KERMIT_END_OF_FILE ? 'Z' : 'D';
}

uint8_t send_init_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  if (con_ready()) return 'A';  // the key stays for the terminal loop
  modem_flush();
  kermit_forget_held();
  uint8_t reply = exchange('S', kermit_put_params(k.packet_buf), k.packet_buf, false);
  if (reply != 'Y') return reply;
  kermit_take_params(k.reply_buf, reply_len, true);
  return 'F';
}

// The name field: the name quoted as data, as much as a packet holds.
int encode_name(uint8_t* field) {
  const KermitLink& k = kermit_link;
  int room = k.their_maxl - 3;
  if (room > KERMIT_LEN_DATA_MAX) room = KERMIT_LEN_DATA_MAX;
  int n = 0;
  for (const char* p = k.send_name; *p; p++) {
    uint8_t piece[2];
    int len = kermit_put_quoted(static_cast<uint8_t>(*p), piece);
    if (n + len > room) break;
    memcpy(field + n, piece, static_cast<size_t>(len));
    n += len;
  }
  return n;
}

uint8_t file_header_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  if (k.file == 0 && kermit_open_read(k.path) != 0) return local_failure("Cannot open file");
  kermit_message("Sending %s as %s  (%ld bytes)", k.path, k.send_name, static_cast<long>(k.file_size));
  uint8_t field[KERMIT_DATA_SIZE];
  uint8_t reply = exchange('F', encode_name(field), field, true);
  if (reply != 'Y') return reply;
  k.file_done = 0;
  if (k.capas & KERMIT_CAPAS_ATTRIBUTES) return 'T';
  return first_data_state();
}

// Attributes of the file (when agreed): a refusal skips the file.
uint8_t attributes_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  uint8_t field[KERMIT_DATA_SIZE];
  uint8_t reply = exchange('A', kermit_put_attributes(field), field, true, 'T');
  if (reply != 'Y') return reply;
  if (reply_len > 0 && k.reply_buf[0] == 'N') {
    kermit_message("%s refused by the remote", k.send_name);
    k.discard = 1;
    return 'Z';
  }
  return first_data_state();
}

uint8_t data_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  bool first = k.tries == 1;
  uint8_t reply = exchange('D', k.data_len, k.packet_buf, true);
  if (reply == 'D') note_retry();
  if (reply != 'Y') return reply;
  if (first) note_clean();
  return next_data_state();
}

uint8_t end_of_file_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  // A file the remote refused ends with D(iscard).
  static const uint8_t discard[] = {'D'};
  uint8_t reply = exchange('Z', k.discard ? 1 : 0, discard, true);
  if (reply != 'Y') return reply;
  k.discard = 0;
  kermit_close_file();
  return find_next_file() ? 'F' : 'B';
}

uint8_t break_step() {
  if (!kermit_may_try()) return 'A';
  uint8_t reply = exchange('B', 0, nullptr, true);
  return reply == 'Y' ? 'C' : reply;
}

}  // namespace

namespace {

uint8_t send_step(uint8_t state) {
  switch (state) {
    case 'S':
      return send_init_step();
    case 'F':
      return file_header_step();
    case 'D':
      return data_step();
    case 'Z':
      return end_of_file_step();
    case 'B':
      return break_step();
    case 'T':
      return attributes_step();
    case 'W':
      return window_step();
    default:
      return 'A';
  }
}

}  // namespace

int kermit_send_states() { return kermit_run_states('S', "Packet %d\t Retries %d", send_step); }

void kermit_send_command() {
  KermitLink& k = kermit_link;
  message("\nKERMIT:\tFile to send ==> ");
  read_line(k.path, KERMIT_PATH_SIZE);
  if (k.path[0] == 0) {
    message("\n(Back in Terminal Mode)\n");
    return;
  }
  // A search an aborted send left unfinished is not continued.
  next_match_new_search = 1;
  if (!find_next_file()) return;
  k.file = 0;
  k.discard = 0;
  if (kermit_send_states())
    kermit_message("done.");
  else
    kermit_message("Send failed.");
}
