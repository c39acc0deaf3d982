// XMODEM receiver: single files and batches announced by block 0.
#include <cstring>

#include "common/crc.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/xmodem/xmodem.h"
#include "platform/dos.h"

XmodemState xmodem;

namespace {

// Header time-outs, in line_read ticks.
constexpr int FIRST_HEADER_TICKS = 130;
constexpr int HEADER_TICKS = 50;
constexpr int RETRY_HEADER_TICKS = 40;
constexpr int PATHNAME_HEADER_TICKS = 10;
constexpr int BYTE_TICKS = 50;
constexpr int DRAIN_TICKS = 2;
constexpr int BLOCK_ATTEMPTS = 5;

// Sends a reply with stale input dropped first. Purging after the send
// instead would race the sender's answer on a fast link.
void send_reply(uint8_t reply) {
  line_purge();
  line_send(reply);
}

uint8_t start_reply() { return options.xfer_crc ? XM_C : XM_NAK; }

// Set while the receive slot holds the file of this download. Until then
// the slot may hold a capture file, which an abort must leave open.
bool download_open = false;

// Accepted blocks gather here and reach the file in one write; the last
// of them at EOT, before it is acknowledged.
constexpr int STORE_SIZE = 16384;
uint8_t store[STORE_SIZE];
int stored = 0;
// Bytes of the file still to keep when its pathname block gave its
// length, else -1: every block is kept whole.
long long length_left = XM_LENGTH_UNKNOWN;

// Writes out the gathered blocks. -1 when the disk is full.
int flush_store() {
  int count = stored;
  stored = 0;
  return write_receive_bytes(store, count);
}

// Keeps a block, cut to the length the sender gave. The bytes kept, or
// -1 when the disk is full.
int store_block(const uint8_t* block, int length) {
  if (length_left >= 0) {
    if (length > length_left) length = static_cast<int>(length_left);
    length_left -= length;
  }
  if (stored + length > STORE_SIZE && flush_store() != 0) return -1;
  memcpy(store + stored, block, static_cast<size_t>(length));
  stored += length;
  return length;
}

// The receive stopped by ^X or by the line gone for good.
int stopped() {
  if (line_gone()) con_printf("\nLine gone\n");
  return XM_ERROR;
}

void abort_receive() {
  cancel_transfer();
  if (download_open) {
    flush_store();  // the blocks accepted so far stay in the file
    close_receive_file(-1);
  }
  stored = 0;
  download_open = false;
}

}  // namespace

int sectors_shown() { return xmodem.sector_count < -1 ? xmodem.sector_count + 65536 : xmodem.sector_count; }

void report_block_error(const char* format, int argument) {
  con_printf("Sector %3d error %d: ", sectors_shown(), xmodem.block_errors);
  con_printf(format, argument);
}

int keep_received_blocks() { return download_open ? flush_store() : 0; }

void cancel_transfer() {
  for (int i = 0; i < 10; i++) line_send(XM_CAN);
}

int receive_block(uint8_t* buffer, int header_timeout, uint8_t reply) {
  xmodem.block_errors = 0;
  xmodem.last_char = 0;
  while (xmodem.block_errors < BLOCK_ATTEMPTS) {
    if (transfer_stopped()) return stopped();
    // After one CAN the next byte is read as it came: a second CAN
    // already waiting must not be purged away.
    if (xmodem.last_char == XM_CAN)
      line_send(reply);
    else
      send_reply(reply);
    int header = line_read(header_timeout);
    if (header == LINE_TIMEOUT && transfer_stopped()) return stopped();
    if (header == XM_STX || header == XM_SOH) {
      options.xfer_block = header == XM_STX ? 1024 : 128;
      int number = line_read(BYTE_TICKS);
      int complement = line_read(BYTE_TICKS);
      if (number < 0 || complement < 0 || number + complement != options.xfer_mask) {
        report_block_error("Sector number garbled\n", 0);
      } else {
        uint16_t crc = 0;
        uint8_t sum = 0;
        bool timed_out = false;
        modem_expect(options.xfer_block + (options.xfer_crc ? 2 : 1));
        for (int i = 0; i < options.xfer_block; i++) {
          int c = line_read(BYTE_TICKS);
          if (c < 0) {
            timed_out = true;
            break;
          }
          buffer[i] = static_cast<uint8_t>(c);
          crc = update_crc(buffer[i], crc);
          sum = static_cast<uint8_t>(sum + c);
        }
        if (!timed_out && options.xfer_crc) {
          int high = line_read(BYTE_TICKS);
          int low = high < 0 ? high : line_read(BYTE_TICKS);
          if (low < 0) {
            timed_out = true;
          } else {
            crc = update_crc(static_cast<uint8_t>(high), crc);
            crc = update_crc(static_cast<uint8_t>(low), crc);
            if (crc == 0) {
              xmodem.first_block = 0;
              return number;
            }
            report_block_error("Bad CRC=0%o\n", crc);
          }
        } else if (!timed_out) {
          int check = line_read(BYTE_TICKS);
          if (check < 0) {
            timed_out = true;
          } else if (((sum - check) & options.xfer_mask) == 0) {
            xmodem.first_block = 0;
            return number;
          } else {
            con_printf("Sector %3d error %d: ", sectors_shown(), xmodem.block_errors);
            con_printf("Checksum Bad rx=0%o cx=0%o\n", static_cast<unsigned>(check), static_cast<unsigned>(sum));
          }
        }
        if (timed_out) {
          modem_expect(0);
          report_block_error("Timeout\n", 0);
        }
      }
    } else if (header == XM_EOT) {
      // An EOT ends the file only when the line stays quiet after it (or a
      // second EOT follows): bytes after it mean it was the number of a
      // block whose header was lost.
      int next = line_read(DRAIN_TICKS);
      if (next == LINE_TIMEOUT || next == XM_EOT) return XM_END;
      report_block_error("Got 0%o sector header\n", header);
    } else if (header == XM_CAN) {
      if (xmodem.last_char == XM_CAN) {
        report_block_error("Sender CANcelled\n", 0);
        return XM_ERROR;
      }
      xmodem.last_char = XM_CAN;
      xmodem.block_errors++;
      error_total++;
      continue;
    } else if (header == LINE_TIMEOUT) {
      report_block_error("Timeout\n", 0);
    } else {
      report_block_error("Got 0%o sector header\n", header);
    }
    // Error step: drain until the line is quiet, then ask again.
    xmodem.last_char = 0;
    while (line_read(DRAIN_TICKS) != LINE_TIMEOUT) {
    }
    if (xmodem.first_block) {
      reply = start_reply();
    } else {
      reply = XM_NAK;
      header_timeout = RETRY_HEADER_TICKS;
    }
    xmodem.block_errors++;
    error_total++;
  }
  cancel_transfer();
  return XM_ERROR;
}

int fetch_pathname(uint8_t* buffer) {
  line_purge();
  options.xfer_crc = options.xfer_mask == 0xFF ? 0xFF : 0;
  xmodem.first_block = 1;
  show_status_message("Fetching pathname");
  xmodem.sector_count = -1;
  int result = receive_block(buffer, PATHNAME_HEADER_TICKS, start_reply());
  if (result != 0) return -1;
  line_send(XM_ACK);
  return 0;
}

int receive_file(char* name, long long length) {
  if (open_receive_file(name) != 0) return -1;
  download_open = true;
  stored = 0;
  length_left = length;
  xmodem.first_block = 1;
  unsigned accepted = 0;
  xmodem.sector_count = 0;
  uint8_t reply = start_reply();
  for (;;) {
    if (!options.xfer_quiet) show_status_field("Sector %3d %2dk", sectors_shown(), sectors_shown() / 8);
    int timeout = accepted % 128 == 0 ? FIRST_HEADER_TICKS : HEADER_TICKS;
    int result = receive_block(transfer_buffer, timeout, reply);
    if (result >= 0 && result == static_cast<int>((accepted + 1) & options.xfer_mask)) {
      accepted++;
      int kept = store_block(transfer_buffer, options.xfer_block);
      if (kept < 0) {
        con_printf("\nDisk Full\n");
        return -1;
      }
      if (options.xfer_view)
        for (int i = 0; i < kept; i++) dos_char_out(transfer_buffer[i]);
      xmodem.sector_count = static_cast<int16_t>(xmodem.sector_count + options.xfer_block / 128);
      reply = XM_ACK;
    } else if (result >= 0 && result == static_cast<int>(accepted & options.xfer_mask)) {
      report_block_error("received dup Sector\n", 0);
      reply = XM_ACK;
    } else if (result == XM_END) {
      // A full disk fails the file before its end is acknowledged.
      if (flush_store() != 0) {
        con_printf("\nDisk Full\n");
        return -1;
      }
      send_reply(XM_ACK);
      close_receive_file(0);
      download_open = false;
      return 0;
    } else if (result == XM_ERROR) {
      return -1;
    } else {
      con_printf(" Sync Error: got %d\n", result);
      return -1;
    }
  }
}

int batch_file_name(const uint8_t* block, int length, char* name, int size) {
  // The name ends at the first NUL, or at the end of the block.
  int end = 0;
  while (end < length && block[end] != 0) end++;
  return dos_remote_name(reinterpret_cast<const char*>(block), end, BATCH_NAME_MAX, name, size);
}

long long announced_length(const uint8_t* block, int length) {
  int at = 0;
  while (at < length && block[at] != 0) at++;
  at++;
  long long value = 0;
  int digits = 0;
  for (; at < length && block[at] >= '0' && block[at] <= '9'; at++) {
    if (++digits > 15) return XM_LENGTH_UNKNOWN;
    value = value * 10 + (block[at] - '0');
  }
  if (digits == 0 || (at < length && block[at] != ' ' && block[at] != 0)) return XM_LENGTH_UNKNOWN;
  return value;
}

int receive_files(int count, char** names) {
  line_cancelled = 0;
  if (options.xfer_batch) {
    con_printf("Receiving in Batch Mode\n");
    for (;;) {
      if (fetch_pathname(transfer_buffer) != 0) {
        abort_receive();
        return -1;
      }
      int length = options.xfer_block;
      if (transfer_buffer[0] == 0) return 0;
      char name[BATCH_NAME_MAX + 1];
      if (batch_file_name(transfer_buffer, length, name, sizeof name) != 0) {
        con_printf("Illegal pathname '%s'\n", name);
        abort_receive();
        return -1;
      }
      // A second text after the name's NUL is only shown.
      int at = 0;
      while (at < length && transfer_buffer[at] != 0) at++;
      at++;
      if (at < length && transfer_buffer[at] != 0) {
        char note[129];
        int n = 0;
        while (at < length && transfer_buffer[at] != 0 && n < 128) note[n++] = static_cast<char>(transfer_buffer[at++]);
        note[n] = 0;
        con_printf("%s ", note);
      }
      if (receive_file(name, announced_length(transfer_buffer, length)) != 0) {
        abort_receive();
        return -1;
      }
    }
  }
  for (int i = 0; i < count; i++) {
    if (receive_file(names[i], XM_LENGTH_UNKNOWN) != 0) {
      abort_receive();
      return -1;
    }
  }
  return 0;
}
