// Stub: replaced by the file slots.
#include "kiv/files/files.h"
TransferFiles transfer_files;
uint8_t transfer_buffer[1024];
void remove_blanks(char*) {}
int open_transmit_file(char*) { return -1; }
void close_transmit_file(int) {}
int read_transmit_block(uint8_t*, int) { return 0; }
int open_receive_file(char*) { return -1; }
void close_receive_file(int) {}
int write_receive_bytes(const uint8_t*, int) { return -1; }
void show_status_message(const char*, ...) {}
void show_status_field(const char*, ...) {}
int put_console_polled(int) { return 0; }
int wait_key() { return 0; }
int get_reply_key() { return 0; }
