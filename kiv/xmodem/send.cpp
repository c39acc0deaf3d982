// XMODEM sender: single files and batches with pathname blocks.
#include <cstring>

#include "common/crc.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/directory.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/xmodem/xmodem.h"
#include "platform/dos.h"

namespace {

constexpr int START_TICKS = 400;
constexpr int REPLY_TICKS = 100;
constexpr int DRAIN_TICKS = 3;
constexpr int BLOCK_ATTEMPTS = 6;
constexpr int EOT_ATTEMPTS = 4;

// Writes one block frame. Stale input is dropped before the frame goes
// out, so the receiver's answer cannot be lost to a purge after it.
void send_frame(const uint8_t* buffer, int number, int length) {
  line_purge();
  line_send(length == 1024 ? XM_STX : XM_SOH);
  line_send(static_cast<uint8_t>(number));
  line_send(static_cast<uint8_t>(255 - (number & 0xFF)));
  uint16_t crc = 0;
  uint8_t sum = 0;
  for (int i = 0; i < length; i++) {
    line_send(buffer[i]);
    crc = update_crc(buffer[i], crc);
    sum = static_cast<uint8_t>(sum + buffer[i]);
  }
  if (options.xfer_crc) {
    crc = update_crc(0, update_crc(0, crc));
    line_send(static_cast<uint8_t>(crc >> 8));
    line_send(static_cast<uint8_t>(crc));
  } else {
    line_send(sum);
  }
}

int receiver_cancelled() {
  con_printf("\nReceiver CANcelled\n");
  return -1;
}

// The send stopped by ^X or by the line gone for good.
int stop_sending() {
  if (!line_gone()) return receiver_cancelled();
  con_printf("\nLine gone\n");
  return -1;
}

}  // namespace

int send_block(const uint8_t* buffer, int number, int length) {
  int reply = 0;
  xmodem.block_errors = 0;
  while (xmodem.block_errors < BLOCK_ATTEMPTS) {
    xmodem.last_char = static_cast<uint8_t>(reply);
    send_frame(buffer, number, length);
    if (transfer_stopped()) return stop_sending();
    reply = line_read(REPLY_TICKS);
    if (reply == LINE_TIMEOUT && transfer_stopped()) return stop_sending();
    if (reply == XM_ACK || reply == (XM_ACK | 0x80)) {
      xmodem.first_block = 0;
      return 0;
    }
    if (reply == XM_CAN) {
      if (xmodem.last_char == XM_CAN) return receiver_cancelled();
    } else if (reply == LINE_TIMEOUT) {
      report_block_error("Timeout on sector ACK\n", 0);
    } else if (reply == XM_C || reply == XM_NAK) {
      if (reply == XM_C && xmodem.first_block) options.xfer_crc = 0xFF;
      report_block_error("NAK on sector\n", 0);
    } else {
      report_block_error("Got 0%o for sector ACK\n", reply);
    }
    // Drain whatever follows the bad reply, showing it.
    int handled = reply;
    for (;;) {
      xmodem.last_char = static_cast<uint8_t>(handled);
      handled = line_read(DRAIN_TICKS);
      if (handled == LINE_TIMEOUT) break;
      if (handled == XM_CAN && xmodem.last_char == XM_CAN) return receiver_cancelled();
      con_printf("%c", handled);
    }
    xmodem.block_errors++;
    error_total++;
  }
  report_block_error("No ACK on sector; Abort\n", 0);
  return -1;
}

int send_pathname(const char* name) {
  xmodem.sector_count = -1;
  show_status_field("Awaiting pathname NAK");
  int start = line_read(START_TICKS);
  if (start == LINE_TIMEOUT) return -1;
  if (start == XM_C) options.xfer_crc = 0xFF;
  // Only the text after the last colon goes: no drive prefix.
  const char* text = name;
  for (const char* p = name; *p; p++)
    if (*p == ':') text = p + 1;
  memset(transfer_buffer, 0, sizeof transfer_buffer);
  // A 128-byte block; a 1024-byte one for a name that does not fit.
  size_t n = strlen(text);
  int length = n < 128 ? 128 : 1024;
  if (n > 1023) n = 1023;
  memcpy(transfer_buffer, text, n);
  if (send_block(transfer_buffer, 0, length) != 0) {
    if (name[0]) con_printf("Can't send pathname %s\n", name);
    return -1;
  }
  return 0;
}

int send_file() {
  xmodem.first_block = 1;
  xmodem.sector_count = 0;
  show_status_field("Awaiting initial NAK");
  int start = line_read(START_TICKS);
  while (start != XM_C && start != XM_NAK && start != XM_CAN && start != LINE_TIMEOUT) {
    con_printf("%c", start);
    start = line_read(START_TICKS);
  }
  if (start == XM_CAN) return -1;
  if (start == XM_C) options.xfer_crc = 0xFF;
  int number = 1;
  for (;;) {
    if (read_transmit_block(transfer_buffer, options.xfer_block) == 0) break;
    xmodem.sector_count = static_cast<int16_t>(xmodem.sector_count + options.xfer_block / 128);
    if (!options.xfer_quiet) show_status_field("Sector %3d %2dk", sectors_shown(), sectors_shown() / 8);
    if (send_block(transfer_buffer, number, options.xfer_block) != 0) {
      end_transmit_blocks();
      return -1;
    }
    if (options.xfer_view)
      for (int i = 0; i < options.xfer_block; i++) dos_char_out(transfer_buffer[i]);
    number++;
  }
  close_transmit_file();
  for (xmodem.block_errors = 1; xmodem.block_errors <= EOT_ATTEMPTS; xmodem.block_errors++) {
    line_purge();
    line_send(XM_EOT);
    int reply = line_read(REPLY_TICKS);
    if (reply == XM_ACK) return 0;
    if (reply == LINE_TIMEOUT && transfer_stopped()) return stop_sending();
  }
  report_block_error("No ACK on EOT\n", 0);
  return -1;
}

int send_batch_entry(char* name) {
  if (open_transmit_file(name) != 0) return 0;
  // The pathname is the host's own name of the file, which may be longer
  // than the entry's alias.
  char host_name[256];
  entry_file_name(name, host_name, sizeof host_name);
  if (host_name[0] == 0) {
    strncpy(host_name, name, sizeof host_name - 1);
    host_name[sizeof host_name - 1] = 0;
  }
  if (send_pathname(host_name) != 0) return -1;
  if (send_file() != 0) return -1;
  return 0;
}

int send_files(int count, char** names) {
  line_cancelled = 0;
  close_transmit_file();  // one left open by an earlier command
  options.xfer_crc = 0;
  xmodem.first_block = 1;
  if (options.xfer_batch) {
    if (expand_patterns(send_batch_entry, count, names) != 0) {
      close_transmit_file();
      cancel_transfer();
      return -1;
    }
    // Every file has been acknowledged: a receiver that ends without
    // answering the end of the batch has them all, so this is no abort
    // (and no CAN goes to whatever answers the line now).
    if (send_pathname("") != 0) con_printf("\nEvery file acknowledged; the end of the batch was not\n");
    return 0;
  }
  for (int i = 0; i < count; i++) {
    if (open_transmit_file(names[i]) != 0 || send_file() != 0) {
      close_transmit_file();
      cancel_transfer();
      return -1;
    }
  }
  return 0;
}
