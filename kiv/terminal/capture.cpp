// Stub: replaced by the capture ring.
#include "kiv/terminal/capture.h"
CaptureBuffer capture;
int allocate_capture() { return 0; }
void reset_capture() {}
void rewind_capture() {}
int open_capture(char*) { return -1; }
int dump_capture() { return 0; }
int reset_capture_size(unsigned) { return -1; }
uint8_t* oldest_byte() { return capture.buf_start; }
