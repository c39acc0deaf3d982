// Stub: replaced by the XMODEM receiver.
#include "kiv/xmodem/xmodem.h"
XmodemState xmodem;
int receive_files(int, char**) { return -1; }
int fetch_pathname(uint8_t*) { return -1; }
int receive_file(char*) { return -1; }
int receive_block(uint8_t*, int, uint8_t) { return XM_ERROR; }
void report_block_error(const char*, int) {}
void cancel_transfer() {}
