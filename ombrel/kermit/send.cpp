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
// and tries back at 0, 'A' to abort, else type (the packet goes again).
uint8_t exchange(uint8_t type, int len, const uint8_t* data, bool nak_next_is_ack) {
  KermitLink& k = kermit_link;
  kermit_send_packet(type, k.seq, len, data);
  int reply = await_reply(nak_next_is_ack);
  if (reply != 'Y') return reply == 'A' ? 'A' : type;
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
  kermit_put_params(k.packet_buf);
  modem_flush();
  kermit_forget_held();
  uint8_t reply = exchange('S', 6, k.packet_buf, false);
  if (reply != 'Y') return reply;
  kermit_take_params(k.reply_buf, reply_len);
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
  return reply == 'Y' ? next_data_state() : reply;
}

uint8_t data_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  uint8_t reply = exchange('D', k.data_len, k.packet_buf, true);
  return reply == 'Y' ? next_data_state() : reply;
}

uint8_t end_of_file_step() {
  if (!kermit_may_try()) return 'A';
  uint8_t reply = exchange('Z', 0, nullptr, true);
  if (reply != 'Y') return reply;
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
    default:
      return 'A';
  }
}

}  // namespace

int kermit_send_states() { return kermit_run_states('S', "Packet %d\t Retries %d\r", send_step); }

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
  if (kermit_send_states())
    kermit_message("done.");
  else
    kermit_message("Send failed.");
}
