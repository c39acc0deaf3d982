// Stub: replaced by the text upload.
#include "kiv/terminal/upload.h"
TransmitText transmit_text;
uint8_t answerback_text[20];
void set_transmit_line(const char*) {}
int transmit_step() { return 0; }
void pacing_idle() {}
void reset_pacing() {}
void answerback() {}
int echo_upload() { return -1; }
int upload_command() { return -1; }
