// The transmit and receive file slots and the console helpers they share.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "platform/dos.h"

// A slot's handle and name count only while its open flag is set; closing clears the flag and
// leaves the rest stale. The exception is find_phone_entry, which borrows transmit_handle with the
// flag clear.
TransferFiles transfer_files;
uint8_t status_line_written;
uint8_t transfer_buffer[1024];

namespace {

// Copies a name into a slot's shown copy; a longer name is shortened.
void copy_name(char* copy, const char* name) { snprintf(copy, FILE_NAME_COPY, "%s", name); }

// The 25th line: save the cursor, go to the column, write, erase, restore.
void write_status_line(char column, const char* text) {
  status_line_written = 1;
  // ESC Y takes a row and a column character, each offset by 32: '8' (56) is row 24 counted from
  // 0, the 25th line. The column character must follow at once, so ' ' gives column 0 and 'P'
  // column 48.
  con_puts("\033x1\033j\033Y8");
  con_out(static_cast<uint8_t>(column));
  con_puts(text);
  con_puts("\033K\033k");
}

// File bytes read_transmit_block has read ahead of the blocks it gave.
constexpr int AHEAD_SIZE = 16384;
uint8_t ahead[AHEAD_SIZE];
// Bytes from ahead_at up to ahead_count are read but not yet handed out; equal values mean empty.
// The DOS file position runs ahead of the caller by the difference.
int ahead_at = 0;
int ahead_count = 0;

// The host files behind the open slots, for file_held_open.
constexpr int HOST_PATH_SIZE = 1024;
char transmit_host[HOST_PATH_SIZE];
char receive_host[HOST_PATH_SIZE];

void note_host_path(char* path, const char* name) {
  // A failed lookup empties the path, so the previous file's path is not left for file_held_open
  // to match.
  if (dos_host_path(name, path, HOST_PATH_SIZE) != 0) path[0] = 0;
}

}  // namespace

bool file_held_open(const char* name) {
  char path[HOST_PATH_SIZE];
  if (dos_host_path(name, path, sizeof path) != 0) return false;
  return (transfer_files.transmit_open && strcmp(path, transmit_host) == 0) ||
         (transfer_files.receive_open && strcmp(path, receive_host) == 0);
}

// Works in place because out never passes in: "A:FOO     .C  " becomes "A:FOO.C".
void remove_blanks(char* name) {
  char* out = name;
  for (char* in = name; *in; in++)
    if (*in != ' ') *out++ = *in;
  *out = 0;
}

// Does not close a file already in the slot; type_file and help_command call close_transmit_file
// first. Bytes read ahead from an earlier handle are dropped, or they would be served as this
// file's.
void adopt_transmit_file(int handle, const char* name) {
  ahead_at = ahead_count = 0;
  transfer_files.transmit_handle = handle;
  transfer_files.transmit_open = 1;
  copy_name(transfer_files.transmit_name, name);
  note_host_path(transmit_host, name);
  con_puts("Open\n");
}

int open_transmit_file(char* name) {
  con_printf("'%s' ", name);
  remove_blanks(name);
  int handle = dos_open(name, 0);
  if (handle < 0) {
    con_printf("Can't open %s\n", name);
    return -1;
  }
  adopt_transmit_file(handle, name);
  return 0;
}

void close_transmit_file() {
  // With a borrowed handle the flag is clear, so nothing is closed here and the borrower closes
  // it.
  if (!transfer_files.transmit_open) return;
  dos_close(transfer_files.transmit_handle);
  transfer_files.transmit_open = 0;
  ahead_at = ahead_count = 0;
}

void end_transmit_blocks() {
  int left = ahead_count - ahead_at;
  ahead_at = ahead_count = 0;
  // Seeks back relative to the current position: one 1024-byte block taken from a full 16384-byte
  // read gives -15360.
  if (left > 0 && transfer_files.transmit_open) dos_seek(transfer_files.transmit_handle, -left, 1);
}

// A 300-byte file read in blocks of 128 gives two full blocks, then 44 bytes padded with 84 ^Z,
// then 0. The loop lets one block span two refills.
int read_transmit_block(uint8_t* buffer, int length) {
  int got = 0;
  if (transfer_files.transmit_open) {
    while (got < length) {
      if (ahead_at == ahead_count) {
        ahead_at = 0;
        ahead_count = dos_read(transfer_files.transmit_handle, ahead, AHEAD_SIZE);
        if (ahead_count <= 0) {
          // A failed read may leave a negative count, which would break the empty test above.
          ahead_count = 0;
          break;
        }
      }
      int n = ahead_count - ahead_at < length - got ? ahead_count - ahead_at : length - got;
      memcpy(buffer + got, ahead + ahead_at, static_cast<size_t>(n));
      ahead_at += n;
      got += n;
    }
  }
  if (got == 0) return 0;
  if (got < length) memset(buffer + got, 0x1A, length - got);
  return length;
}

int open_receive_file(char* name) {
  int reply = 'y';
  remove_blanks(name);
  con_printf("'%s' ", name);
  if (!options.xfer_replace) {
    int probe = dos_open(name, 0);
    if (probe >= 0) {
      dos_close(probe);
      con_puts("Exists Replace/Append/Quit (r/a/q)??");
      reply = get_reply_key();
      // Declining returns before the slot is touched, so an open capture carries on.
      if (reply != 'a' && reply != 'r' && reply != 'y') return -1;
      con_out('\n');
    }
  }
  // A capture file still open in the slot is written out and closed,
  // so a download never drops it.
  if (transfer_files.receive_open) {
    // The capture must be written while the slot is open and before the ^Z is appended.
    dump_capture();
    close_receive_file(1);
  }
  int handle = -1;
  if (reply == 'a') {
    handle = dos_open(name, 1);
    if (handle >= 0 && dos_seek(handle, 0, 2) < 0) {
      dos_close(handle);
      handle = -1;
    }
    if (handle < 0) handle = dos_create(name);
  } else {
    handle = dos_create(name);
  }
  if (handle < 0) {
    con_printf(" Can't create %s\n", name);
    return -1;
  }
  transfer_files.receive_handle = handle;
  transfer_files.receive_open = 1;
  capture_in_slot = 0;
  copy_name(transfer_files.receive_name, name);
  note_host_path(receive_host, name);
  options.capture_on = options.squelch_mode ? 0 : 1;
  con_printf(" Open: Capture O%s\n", options.capture_on ? "n" : "FF");
  show_receive_status();
  return 0;
}

void close_receive_file(int end_mark) {
  if (!transfer_files.receive_open) return;
  if (end_mark) {
    uint8_t eof = 0x1A;
    dos_write(transfer_files.receive_handle, &eof, 1);
  }
  dos_close(transfer_files.receive_handle);
  transfer_files.receive_open = 0;
}

int write_receive_bytes(const uint8_t* bytes, int count) {
  if (!transfer_files.receive_open) return -1;
  if (count <= 0) return 0;
  int n = dos_write(transfer_files.receive_handle, bytes, count);
  // A short write counts as failure, though the bytes that fitted stay in the file.
  return n == count ? 0 : -1;
}

void show_status_message(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  write_status_line(' ', text);
}

void show_status_field(const char* format, ...) {
  char text[40];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Starting at column 48 keeps the message text to its left; a later message erases to the line
  // end and wipes the field.
  write_status_line('P', text);
}

void show_receive_status() {
  if (transfer_files.receive_open)
    show_status_message("Receiving %s", transfer_files.receive_name);
  else
    show_status_message("%s", "");
}

void put_console(int ch) {
  if (options.list_output_flag)
    dos_char_out(static_cast<uint8_t>(ch));
  else
    con_out(static_cast<uint8_t>(ch));
}

int put_console_polled(int ch) {
  put_console(ch);
  if (!con_ready()) return 0;
  int key = con_in() & 0x7F;
  if (key != XOFF) return key;
  // After ^S any key resumes; it is swallowed unless it is one of the three stop keys.
  key = wait_key();
  if (key == CTRL_C || key == CTRL_X || key == CTRL_K) return key;
  return 0;
}

// con_in waits for the key (and answers Escape when no key can come).
int wait_key() { return con_in() & 0x7F; }

int get_reply_key() {
  int key = wait_key();
  if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
  put_console_polled(key);
  return key;
}
