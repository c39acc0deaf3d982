// Kermit receiver: the shift F6 command and the state machine
// receive-init, file header, data.
#include <cstdio>
#include <cstring>

#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "ombrel/kermit/kermit.h"
#include "platform/dos.h"

namespace {

char local_name[KERMIT_NAME_MAX + 1];  // the file being received
// It is written under this name beside it and takes the name at its end
// of file; empty when no file is in progress.
char part_name[KERMIT_NAME_MAX + 8];

// Files of this program that no remote name may replace (besides those
// open and the platform's own).
const char* const OWN_FILES[] = {SPILL_NAME, nullptr};

void clear_ahead();

// The same rule for answering a repeated earlier packet.
bool may_answer_again() {
  KermitLink& k = kermit_link;
  if (k.old_tries > k.retry_limit) return false;
  k.old_tries++;
  return true;
}

// The current packet is taken: the next one is awaited.
void next_packet() {
  KermitLink& k = kermit_link;
  k.old_tries = k.tries;
  k.tries = 0;
  k.seq = kermit_next(k.seq);
}

void ack(int seq) { kermit_send_packet('Y', seq, 0, nullptr); }
void nak() { kermit_send_packet('N', kermit_link.seq, 0, nullptr); }

// A packet read into packet_buf: its type, length and number.
struct Packet {
  int type;
  int len;
  int num;
};

// The previous packet again (our ACK of it was lost): acknowledged
// again, nothing stored, the state kept; else the transfer aborts.
uint8_t ack_again(const Packet& p, uint8_t state) {
  if (!may_answer_again() || p.num != kermit_previous(kermit_link.seq)) return 'A';
  ack(p.num);
  kermit_link.tries = 0;
  return state;
}

Packet read_packet() {
  Packet p = {0, 0, 0};
  p.type = kermit_receive_packet(&p.len, &p.num, kermit_link.packet_buf);
  return p;
}

// Told here and to the remote, which would otherwise wait for time-outs.
uint8_t local_failure(const char* what, const char* name) {
  char text[2 * KERMIT_DATA_SIZE + 40];
  snprintf(text, sizeof text, "%s %s", what, name);
  kermit_message("%s", text);
  kermit_send_error(text);
  return 'A';
}

uint8_t receive_init_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  if (con_ready()) return 'A';  // the key stays for the terminal loop
  Packet p = read_packet();
  switch (p.type) {
    case 'S':
      // Taken whatever its number; the answer carries 0.
      kermit_take_params(k.packet_buf, p.len);
      kermit_send_init_answer(k.seq, kermit_put_params(k.packet_buf, true), k.packet_buf);
      next_packet();
      return 'F';
    case 'E':
      kermit_show_remote_error(k.packet_buf, p.len);
      return 'A';
    case 0:
      nak();
      return 'R';
    default:
      return 'A';
  }
}

// A file beside name, new, that the data goes into until its end of
// file: 0 with part_name set, or -1.
int create_part_file(const char* name) {
  for (int i = 0; i < 10; i++) {
    snprintf(part_name, sizeof part_name, i ? "%s.part%d" : "%s.part", name, i);
    char host[1024];
    if (dos_host_path_exact(part_name, host, sizeof host) != 0 || dos_file_held(host, OWN_FILES)) continue;
    if (kermit_create_write_exact(part_name) == 0) return 0;
  }
  part_name[0] = 0;
  return -1;
}

// The partial file goes: the file was refused or discarded.
void drop_part_file() {
  kermit_close_file();
  if (part_name[0]) dos_delete(part_name);
  part_name[0] = 0;
}

// Whether the remote's name may be received into: matched exactly, it
// names nothing, or a file that may be replaced and that this program
// does not hold.
bool may_receive_as(const char* name) {
  char host[1024];
  int there = dos_host_path_exact(name, host, sizeof host);
  return there >= 0 && !dos_file_held(host, OWN_FILES);
}

uint8_t open_received_file(const Packet& p) {
  KermitLink& k = kermit_link;
  uint8_t name[KERMIT_DATA_SIZE + 1];
  int n = kermit_decode(k.packet_buf, p.len, name);
  char shown[2 * KERMIT_DATA_SIZE + 1];
  kermit_printable(name, static_cast<int>(strnlen(reinterpret_cast<char*>(name), n)), shown, sizeof shown);
  // A name with a NUL in it is cut there; any other control byte refuses it.
  if (kermit_local_name(reinterpret_cast<const char*>(name), local_name) != 0 || !may_receive_as(local_name) ||
      create_part_file(local_name) != 0)
    return local_failure("Cannot create", shown);
  kermit_message("Receiving %s as %s", shown, local_name);
  k.file_done = 0;
  k.file_length = -1;
  clear_ahead();
  ack(k.seq);
  next_packet();
  return 'D';
}

uint8_t file_header_step() {
  KermitLink& k = kermit_link;
  if (!kermit_may_try()) return 'A';
  Packet p = read_packet();
  switch (p.type) {
    case 'S':  // our ACK of the send-init was lost
      if (!may_answer_again() || p.num != kermit_previous(k.seq)) return 'A';
      kermit_send_init_answer(p.num, kermit_put_params(k.packet_buf, true), k.packet_buf);
      k.tries = 0;
      return 'F';
    case 'Z':  // our ACK of the last end of file was lost
      return ack_again(p, 'F');
    case 'F':
      if (p.num != k.seq) return 'A';
      return open_received_file(p);
    case 'B':
      if (p.num != k.seq) return 'A';
      ack(k.seq);
      return 'C';
    case 'E':
      kermit_show_remote_error(k.packet_buf, p.len);
      return 'A';
    case 0:
      nak();
      return 'F';
    default:
      return 'A';
  }
}

// The attributes of the file just named: a file that would not fit on
// the disk is refused (and its partial file removed), else accepted.
uint8_t take_attributes(const Packet& p) {
  KermitLink& k = kermit_link;
  kermit_take_attributes(k.packet_buf, p.len);
  long long room = dos_disk_free(0);
  if (k.file_length >= 0 && room >= 0 && k.file_length > room) {
    kermit_message("%s would not fit: %lld bytes, %lld free", local_name, static_cast<long long>(k.file_length), room);
    drop_part_file();
    static const uint8_t refuse[] = {'N', '1'};
    kermit_send_packet('Y', k.seq, 2, refuse);
  } else {
    ack(k.seq);
  }
  next_packet();
  return 'D';
}

// The end of file: the file takes its name, or is dropped when the remote
// says D(iscard) or refused it.
uint8_t end_of_file(const Packet& p, bool acked = false) {
  KermitLink& k = kermit_link;
  if (part_name[0] == 0 || (p.len > 0 && k.packet_buf[0] == 'D')) {
    drop_part_file();
  } else {
    // The file is kept whatever else the end-of-file packet says; only
    // now does it replace a file of its name.
    if (kermit_close_file() != 0) return local_failure("Cannot write", local_name);
    if (!may_receive_as(local_name) || dos_rename_exact(part_name, local_name) != 0)
      return local_failure("Cannot create", local_name);
    part_name[0] = 0;
  }
  k.file_length = -1;
  if (!acked) ack(k.seq);
  k.seq = kermit_next(k.seq);
  return 'F';
}

// Packets (data, end of file) that arrived ahead of the one awaited, with
// sliding windows, by sequence number modulo 32; each is acknowledged
// when it arrives.
struct Held {
  uint8_t data[KERMIT_BUF_SIZE];
  int16_t len;
  int16_t seq;  // -1: nothing held
  uint8_t type;
};
Held ahead[32];
int16_t naked[32];  // the sequence number last asked for again, per place

void clear_ahead() {
  for (Held& h : ahead) h.seq = -1;
  for (int16_t& n : naked) n = -1;
}

// One packet in its turn: data stored, end of file, attributes.
uint8_t take_in_order(const Packet& p, bool acked) {
  KermitLink& k = kermit_link;
  switch (p.type) {
    case 'D':
      if (kermit_store_data(k.packet_buf, p.len) != 0) return local_failure("Cannot write", local_name);
      if (!acked) ack(k.seq);
      next_packet();
      return 'D';
    case 'A':
      return take_attributes(p);
    case 'Z':
      return end_of_file(p, acked);
    default:
      return 'A';
  }
}

// Data with sliding windows: packets ahead of the awaited one are kept
// and acknowledged, the missing ones asked for once each; packets behind
// it (their ACK was lost) are acknowledged again.
uint8_t window_data_step() {
  KermitLink& k = kermit_link;
  Packet p = read_packet();
  if (p.type == 'E') {
    kermit_show_remote_error(k.packet_buf, p.len);
    return 'A';
  }
  int at = (p.num - k.seq) & 63;
  if (p.type == 0) {
    // Silence counts as an attempt and asks again for the awaited packet.
    // A damaged packet asks for it once until something arrives in its
    // turn; damaged packets without end are given up all the same.
    if (k.timed_out) {
      if (!kermit_may_try()) return 'A';
    } else {
      if (k.old_tries > (k.retry_limit + 1) * k.window) return 'A';
      k.old_tries++;
      if (naked[k.seq & 31] == k.seq) return 'D';
    }
    naked[k.seq & 31] = static_cast<int16_t>(k.seq);
    nak();
    return 'D';
  }
  if (p.type != 'D' && p.type != 'Z' && p.type != 'A' && p.type != 'F') return 'A';
  if (at == 0) {
    if (p.type == 'F') return 'A';
    naked[p.num & 31] = -1;
    uint8_t next = take_in_order(p, false);
    // Then what was kept for the numbers that follow.
    while (next == 'D' && ahead[k.seq & 31].seq == k.seq) {
      Held& h = ahead[k.seq & 31];
      h.seq = -1;
      naked[k.seq & 31] = -1;
      memcpy(k.packet_buf, h.data, static_cast<size_t>(h.len) + 1);
      Packet q = {h.type, h.len, k.seq};
      next = take_in_order(q, true);
    }
    k.old_tries = 0;
    return next;
  }
  if (at < k.window && (p.type == 'D' || p.type == 'Z')) {
    Held& h = ahead[p.num & 31];
    if (h.seq != p.num) {
      h.seq = static_cast<int16_t>(p.num);
      h.type = static_cast<uint8_t>(p.type);
      h.len = static_cast<int16_t>(p.len);
      memcpy(h.data, k.packet_buf, static_cast<size_t>(p.len) + 1);
    }
    ack(p.num);
    for (int i = 0; i < at; i++) {
      int missing = (k.seq + i) & 63;
      if (ahead[missing & 31].seq == missing || naked[missing & 31] == missing) continue;
      naked[missing & 31] = static_cast<int16_t>(missing);
      kermit_send_packet('N', missing, 0, nullptr);
    }
    k.tries = 0;
    return 'D';
  }
  if (64 - at <= k.window) {
    // Answered before; an endless repeat is given up all the same.
    if (k.old_tries > (k.retry_limit + 1) * k.window) return 'A';
    k.old_tries++;
    ack(p.num);
    k.tries = 0;
    return 'D';
  }
  return 'A';
}

uint8_t data_step() {
  KermitLink& k = kermit_link;
  if (k.window > 1) return window_data_step();
  if (!kermit_may_try()) return 'A';
  Packet p = read_packet();
  switch (p.type) {
    case 'A':
      if (p.num == k.seq) return take_attributes(p);
      return ack_again(p, 'D');
    case 'D':
      if (p.num == k.seq) {
        if (kermit_store_data(k.packet_buf, p.len) != 0) return local_failure("Cannot write", local_name);
        ack(k.seq);
        next_packet();
        return 'D';
      }
      return ack_again(p, 'D');
    case 'F':  // our ACK of the file header was lost
      return ack_again(p, 'D');
    case 'Z':
      if (p.num != k.seq) return 'A';
      return end_of_file(p);
    case 'E':
      kermit_show_remote_error(k.packet_buf, p.len);
      return 'A';
    case 0:
      nak();
      return 'D';
    default:
      return 'A';
  }
}

}  // namespace

int kermit_local_name(const char* remote, char* local) {
  const char* base = remote;
  for (const char* p = remote; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  size_t n = strlen(base);
  if (n == 0 || n > KERMIT_NAME_MAX || base[0] == '.') return -1;
  for (const char* p = base; *p; p++)
    if (static_cast<uint8_t>(*p) < ' ' || *p == 0x7F) return -1;
  memcpy(local, base, n + 1);
  return 0;
}

namespace {

uint8_t receive_step(uint8_t state) {
  switch (state) {
    case 'R':
      return receive_init_step();
    case 'F':
      return file_header_step();
    case 'D':
      return data_step();
    default:
      return 'A';
  }
}

}  // namespace

int kermit_receive_states() {
  kermit_forget_held();
  part_name[0] = 0;
  int result = kermit_run_states('R', "Packet %d\tRetries %d", receive_step);
  // What arrived of a file in progress stays on disk, under its own name.
  if (part_name[0]) {
    kermit_message("Partial file kept as %s", part_name);
    part_name[0] = 0;
  }
  return result;
}

void kermit_receive_command() {
  if (kermit_receive_states())
    kermit_message("done.");
  else
    kermit_message("Receive failed.");
}
