// XMODEM receive (F6) and send (F7) with 128-byte blocks.
// The disk buffer is the first XMODEM_CHUNK bytes of the capture area;
// the key handler has offered to save what it held before calling us.
#include "ombrel/xmodem/xmodem.h"

#include <cstring>

#include "common/ascii.h"
#include "common/crc.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

XmodemReceiver xmodem_receiver = {-1, 0, 1, 0};
XmodemSender xmodem_sender = {-1, 1, 0, 0, 0, 0};

namespace {

// One poll of the modem status is one idle pass of counted time, so a
// unit is 2500 x 150 us = 375 ms at --clock=1: 3.75 s for a header or an
// answer, 0.375 s for a byte inside a block.
constexpr long UNIT_US = XMODEM_UNIT_POLLS * PASS_US;
constexpr int HEADER_UNITS = 10;
constexpr int BYTE_UNITS = 1;
constexpr int RECEIVE_ERROR_LIMIT = 10;
constexpr int SEND_ERROR_LIMIT = 10;
constexpr int SYNC_WAITS = 6;
constexpr int EOT_TRIES = 4;
// The answer to EOT gets as long as the answer to a block: receivers
// commonly wait for a second of quiet before they acknowledge it, and an
// EOT repeated within that second keeps them from ever doing so.
constexpr int EOT_ANSWER_UNITS = HEADER_UNITS;
// While a key waits unread, a wait that ends on input would end at once:
// sleep in short steps instead until the transfer looks at the key.
constexpr long KEY_PENDING_STEP_US = 1000;

constexpr uint8_t WANT_CRC = 'C';

uint8_t* disk_buffer() { return capture_store.capture_area; }

// Reads and drops bytes until the line has been quiet for one unit.
void purge() {
  while (xmodem_read(BYTE_UNITS) != XMODEM_TIMEOUT) {
  }
}

void send_cancel() {
  modem_out(CAN);
  modem_out(CAN);
}

// A key waiting: true when it is CR (the abort key); any other key is dropped.
bool abort_key_typed() {
  if (!con_ready()) return false;
  return con_in() == CR;
}

// Asks for a file name into a field of XMODEM_NAME_SIZE; false when empty.
// A name to receive into is told when it holds bytes already.
bool ask_name(const char* prompt, char* name, bool receiving) {
  bool given;
  if (receiving) {
    given = ask_receive_name(prompt, name, XMODEM_NAME_SIZE);
  } else {
    message("%s", prompt);
    read_line(name, XMODEM_NAME_SIZE);
    given = name[0] != 0;
  }
  if (!given) message("\n(Back in Terminal Mode)\n");
  return given;
}

// The receive ended other than at EOT: what arrived stays, the blocks
// still held are written first.
void keep_partial_file() {
  if (xmodem_receiver.file < 0) return;
  if (xmodem_receiver.xmodem_fill > 0 && !xmodem_write_buffer()) return;
  xmodem_receiver.xmodem_fill = 0;
  dos_close(xmodem_receiver.file);
  xmodem_receiver.file = -1;
}

void close_send_file() {
  if (xmodem_sender.file < 0) return;
  dos_close(xmodem_sender.file);
  xmodem_sender.file = -1;
}

void send_block(const uint8_t* data, uint8_t number) {
  modem_out(SOH);
  modem_out(number);
  modem_out(static_cast<uint8_t>(255 - number));
  for (int i = 0; i < XMODEM_BLOCK; i++) modem_out(data[i]);
}

void send_check(const uint8_t* data) {
  if (xmodem_sender.checksum_mode) {
    uint8_t sum = 0;
    for (int i = 0; i < XMODEM_BLOCK; i++) sum = static_cast<uint8_t>(sum + data[i]);
    modem_out(sum);
    return;
  }
  uint16_t crc = 0;
  for (int i = 0; i < XMODEM_BLOCK; i++) crc = update_crc(data[i], crc);
  crc = update_crc(0, update_crc(0, crc));
  modem_out(static_cast<uint8_t>(crc >> 8));
  modem_out(static_cast<uint8_t>(crc & 0xFF));
}

bool is_start_request(int ch) { return ch == NAK || ch == WANT_CRC; }

// The receiver may have asked already, just before the key: latest, the
// last byte terminal mode took, or the last of those queued since. The
// rest queued is stale and dropped.
int start_request_waiting(int latest) {
  for (int queued = modem_pending(); queued > 0; queued--) latest = modem_in();
  return is_start_request(latest) ? latest : XMODEM_TIMEOUT;
}

// Waits for the receiver's NAK or C; false after six waits without one.
bool synchronise(int before_key) {
  int ch = start_request_waiting(before_key);
  for (int wait = 0; wait < SYNC_WAITS; wait++) {
    message("Synchronizing\n");
    modem_flush();
    if (wait > 0 || !is_start_request(ch)) ch = xmodem_read(HEADER_UNITS);
    xmodem_sender.errors++;
    if (is_start_request(ch)) break;
  }
  if (!is_start_request(ch)) return false;
  if (ch == WANT_CRC) xmodem_sender.checksum_mode = 0;
  message("%s Transfer Requested\n", ch == WANT_CRC ? "CRC" : "Checksum");
  xmodem_sender.block_count = 1;
  return true;
}

// Sends the blocks of the buffered chunk; false when the transfer must
// end (ten failures in a row, or CR typed).
bool send_chunk() {
  uint8_t* buffer = disk_buffer();
  while (xmodem_sender.position < xmodem_sender.got && xmodem_sender.errors < SEND_ERROR_LIMIT) {
    const uint8_t* block = buffer + xmodem_sender.position;
    send_block(block, static_cast<uint8_t>(xmodem_sender.block_count & 0xFF));
    xmodem_sender.position += XMODEM_BLOCK;
    if (abort_key_typed()) {
      message("\nKEYBOARD ABORT DETECTED\n");
      xmodem_sender.errors = SEND_ERROR_LIMIT;
      break;
    }
    modem_flush();
    send_check(block);
    int answer = xmodem_read(HEADER_UNITS);
    if (answer == ACK) {
      progress("Sector %lu (%luk) sent\r", static_cast<unsigned long>(xmodem_sender.block_count),
               static_cast<unsigned long>(xmodem_sender.block_count / 8));
      xmodem_sender.block_count++;
      xmodem_sender.errors = 0;
    } else {
      xmodem_sender.position -= XMODEM_BLOCK;
      message("Error on Sector %lu\n", static_cast<unsigned long>(xmodem_sender.block_count));
      xmodem_sender.errors++;
    }
  }
  return xmodem_sender.errors < SEND_ERROR_LIMIT;
}

// A receiver that never acknowledged the end may have thrown the file away.
void send_end_of_file() {
  bool acknowledged = false;
  for (int attempt = 0; attempt < EOT_TRIES && !acknowledged; attempt++) {
    modem_flush();
    modem_out(EOT);
    acknowledged = xmodem_read(EOT_ANSWER_UNITS) == ACK;
  }
  con_out(BEL);
  message(acknowledged ? "File send completed\n" : "No ACK on EOT\n");
}

}  // namespace

void xmodem_forced_save() {
  keep_partial_file();
  close_send_file();
}

int xmodem_read(int units) {
  long left = units * UNIT_US;
  for (;;) {
    if (modem_pending() > 0) return modem_in();
    if (left <= 0 || modem_gone()) return XMODEM_TIMEOUT;
    long passed = con_ready() ? device_wait(left < KEY_PENDING_STEP_US ? left : KEY_PENDING_STEP_US, 0)
                              : device_wait(left, WAKE_ANY);
    left -= passed > 0 ? passed : 1;
  }
}

int xmodem_write_buffer() {
  int count = xmodem_receiver.xmodem_fill;
  int written = count > 0 ? dos_write(xmodem_receiver.file, disk_buffer(), count) : 0;
  if (written == count) return 1;
  message("\n\n\a No Disk Space\n");
  dos_close(xmodem_receiver.file);
  xmodem_receiver.file = -1;
  xmodem_receiver.xmodem_fill = 0;
  return 0;
}

int xmodem_receive_block(int expected) {
  // Set once a byte was skipped while waiting for the header: the rest of
  // a block whose SOH was spoiled may follow, and an EOT or CAN among its
  // data bytes must not end the transfer.
  bool skipped = false;
  for (;;) {
    int ch = xmodem_read(HEADER_UNITS);
    if (ch == XMODEM_TIMEOUT) return BLOCK_BAD;
    if ((ch == EOT || ch == CAN) && skipped) {
      purge();
      return BLOCK_BAD;
    }
    if (ch == EOT) {
      int written = xmodem_write_buffer();
      modem_out(ACK);
      return written ? BLOCK_END : BLOCK_FATAL;
    }
    if (ch == CAN) return BLOCK_CANCELLED;
    if (ch != SOH) {
      skipped = true;
      continue;
    }

    int number = xmodem_read(BYTE_UNITS);
    int complement = xmodem_read(BYTE_UNITS);
    if (number + complement != 255) {
      purge();
      return BLOCK_BAD;
    }
    if (number == (expected + 255) % 256) {
      // The sender missed our ACK and sent the last block again.
      purge();
      modem_out(ACK);
      skipped = false;
      continue;
    }
    if (number != expected) {
      purge();
      message("\nTerminating --  Phase Error\n");
      send_cancel();
      return BLOCK_FATAL;
    }

    uint8_t block[XMODEM_BLOCK];
    uint16_t crc = 0;
    uint8_t sum = 0;
    for (int i = 0; i < XMODEM_BLOCK; i++) {
      int b = xmodem_read(BYTE_UNITS);
      if (b == XMODEM_TIMEOUT) return BLOCK_BAD;
      block[i] = static_cast<uint8_t>(b);
      crc = update_crc(block[i], crc);
      sum = static_cast<uint8_t>(sum + block[i]);
    }
    if (term_config.xmodem_crc) {
      for (int i = 0; i < 2; i++) {
        int b = xmodem_read(BYTE_UNITS);
        if (b == XMODEM_TIMEOUT) return BLOCK_BAD;
        crc = update_crc(static_cast<uint8_t>(b), crc);
      }
      if (crc != 0) {
        purge();
        return BLOCK_BAD;
      }
    } else {
      int b = xmodem_read(BYTE_UNITS);
      if (b == XMODEM_TIMEOUT) return BLOCK_BAD;
      if (b != sum) {
        purge();
        return BLOCK_BAD;
      }
    }

    memcpy(disk_buffer() + xmodem_receiver.xmodem_fill, block, XMODEM_BLOCK);
    xmodem_receiver.xmodem_fill += XMODEM_BLOCK;
    if (xmodem_receiver.xmodem_fill < XMODEM_CHUNK) return BLOCK_GOOD;
    if (!xmodem_write_buffer()) {
      send_cancel();
      return BLOCK_FATAL;
    }
    xmodem_receiver.xmodem_fill = 0;
    // Whatever arrived while the disk was written is stale: the sender
    // waits for our answer to this block.
    modem_flush();
    return BLOCK_GOOD;
  }
}

void xmodem_receive_command() {
  char name[XMODEM_NAME_SIZE];
  term_state.last_received = 0;  // stale once the receive has read the line
  if (!ask_name("\nXMODEM:\tFile to download into ==>  ", name, true)) return;
  xmodem_receiver.file = open_for_append(name);
  if (xmodem_receiver.file < 0) {
    message("Cant open %s\n", name);
    return;
  }
  xmodem_receiver.xmodem_fill = 0;
  xmodem_receiver.errors = 0;
  xmodem_receiver.block_count = 1;
  modem_flush();
  modem_out(term_config.xmodem_crc ? WANT_CRC : NAK);

  for (;;) {
    if (xmodem_receiver.errors >= RECEIVE_ERROR_LIMIT) {
      message("Terminating -- Excessive Errors\n");
      keep_partial_file();
      return;
    }
    int result = xmodem_receive_block(static_cast<int>(xmodem_receiver.block_count & 0xFF));
    if (result == BLOCK_GOOD) {
      progress("Sector %lu (%luk) received\r", static_cast<unsigned long>(xmodem_receiver.block_count),
               static_cast<unsigned long>(xmodem_receiver.block_count / 8));
      xmodem_receiver.block_count++;
      modem_out(ACK);
      xmodem_receiver.errors = 0;
    } else if (result == BLOCK_BAD) {
      message("\nError on sector %lu\n", static_cast<unsigned long>(xmodem_receiver.block_count));
      modem_out(xmodem_receiver.block_count == 1 && term_config.xmodem_crc ? WANT_CRC : NAK);
      xmodem_receiver.errors++;
    } else if (result == BLOCK_END) {
      message("File Received Successfully\n");
      con_out(BEL);
      dos_close(xmodem_receiver.file);
      xmodem_receiver.file = -1;
      return;
    } else if (result == BLOCK_CANCELLED) {
      message("Terminating -- Sender has Cancelled\n");
      keep_partial_file();
      return;
    } else {
      keep_partial_file();
      return;
    }
    if (abort_key_typed()) {
      message("\nKEYBOARD ABORT DETECTED\n");
      // Tell the sender too, or it goes on sending into terminal mode.
      send_cancel();
      keep_partial_file();
      return;
    }
  }
}

void xmodem_send_command() {
  char name[XMODEM_NAME_SIZE];
  int before_key = term_state.last_received;
  term_state.last_received = 0;
  if (!ask_name("\nXMODEM:\tFile to Send  ==>  ", name, false)) return;
  xmodem_sender.file = dos_open(name, 0);
  if (xmodem_sender.file < 0) {
    message("\n\tCannot Open %s\n", name);
    return;
  }
  xmodem_sender.checksum_mode = 1;
  xmodem_sender.block_count = 0;
  uint8_t* buffer = disk_buffer();
  for (;;) {
    memset(buffer, SUB, XMODEM_CHUNK);
    xmodem_sender.errors = 0;
    xmodem_sender.position = 0;
    xmodem_sender.got = dos_read(xmodem_sender.file, buffer, XMODEM_CHUNK);
    if (xmodem_sender.got < 0) {
      // Never EOT after a failed read: the receiver would keep a short
      // file as complete. A file unreadable from the start (a directory)
      // is one that cannot be opened for sending.
      if (xmodem_sender.block_count == 0) {
        message("\n\tCannot Open %s\n", name);
      } else {
        message("\nTerminating -- Read Error on %s\n", name);
        send_cancel();
      }
      close_send_file();
      return;
    }
    if (xmodem_sender.block_count == 0 && !synchronise(before_key)) {
      message("Remote System Not Responding\n");
      close_send_file();
      return;
    }
    if (!send_chunk()) {
      message("Terminating -- Too many errors\n");
      send_cancel();
      close_send_file();
      return;
    }
    if (xmodem_sender.got != XMODEM_CHUNK) break;
  }
  send_end_of_file();
  close_send_file();
}
