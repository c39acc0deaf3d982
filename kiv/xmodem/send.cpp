// Stub: replaced by the XMODEM sender.
#include "kiv/xmodem/xmodem.h"
int send_files(int, char**) { return -1; }
int send_batch_entry(char*) { return -1; }
int send_pathname(const char*) { return -1; }
int send_file() { return -1; }
int send_block(const uint8_t*, int, int) { return -1; }
