// Stub: replaced by terminal mode.
#include "kiv/terminal/terminal.h"
TerminalState term;
int terminal_mode() { return -1; }
void term_status() {}
int term_key(int) { return 0; }
void local_echo(uint8_t) {}
void term_help() {}
