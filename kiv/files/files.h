// The transmit and receive file slots, transfer_buffer and the small
// console helpers shared by the file and transfer commands.
#pragma once
#include <cstdint>

constexpr int FILE_NAME_COPY = 20;  // 19 characters and the terminator

struct TransferFiles {
  int transmit_handle;
  uint8_t transmit_open;
  char transmit_name[FILE_NAME_COPY];
  int receive_handle;
  uint8_t receive_open;
  char receive_name[FILE_NAME_COPY];
};

extern TransferFiles transfer_files;
extern uint8_t transfer_buffer[1024];

// Removes every blank from the name in place.
void remove_blanks(char* name);

int open_transmit_file(char* name);  // 0 or -1 ("Can't open %s\n")
// Makes an already open handle the transmit file (prints "Open\n").
void adopt_transmit_file(int handle, const char* name);
void close_transmit_file();
int read_transmit_block(uint8_t* buffer, int length);  // length, or 0 at end
// read_transmit_block reads the file ahead: puts its position back after
// the last block handed out, for other readers of the handle.
void end_transmit_blocks();
// 0 or -1 (declined, or " Can't create %s\n"). Once the Exists dialogue
// has passed, a receive file still open (a capture file) is written out
// with dump_capture and closed with ^Z first. Names longer than the
// 19-character copy are opened in full; only the copy is shortened.
int open_receive_file(char* name);
void close_receive_file(int end_mark);  // nonzero end mark appends ^Z
// True when the DOS name is the file open in either slot.
bool file_held_open(const char* name);
// Writes bytes to the open receive file; 0, or -1 when the write failed.
int write_receive_bytes(const uint8_t* bytes, int count);

// 25th line writers.
void show_status_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_status_field(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Set by the two writers above; cleared when the 25th line is switched off.
extern uint8_t status_line_written;
// The 25th line's message for the receive slot: "Receiving NAME" while a
// file is open, else blank.
void show_receive_status();

// Writes a character, then handles ^S (pause) and returns ^C, ^X, ^K or
// another typed key (7 bits), or 0 when no key was typed.
int put_console_polled(int ch);
// Writes a character the way put_console_polled does, without looking at keys.
void put_console(int ch);
int wait_key();       // next key, 7 bits, waits
int get_reply_key();  // next key lower-cased, echoed
