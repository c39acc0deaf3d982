#include "kiv/line/line.h"
SerialPorts serial_ports;
uint16_t line_rate;
int poll_count;
int line_read(int16_t) { return LINE_TIMEOUT; }
void line_send(uint8_t) {}
void line_purge() {}
int set_line_rate(unsigned) { return -1; }
void read_line_rate() {}
void drop_dtr() {}
void hang_up() {}
void nul_pause(int) {}
