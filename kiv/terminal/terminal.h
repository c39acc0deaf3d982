// Terminal mode.
#pragma once
#include <cstdint>

struct TerminalState {
  uint8_t* mark;  // write_pos at the last ordinary key, or null
  uint16_t lines_since_key;
  uint16_t idle_count;
  uint8_t xoff_sent;
  uint8_t waiting_echo;
  uint8_t pacing_wait;
  uint16_t pace_count;
  // The file slots as the 25th line last showed them.
  uint8_t shown_transmit;
  uint8_t shown_receive;
};

extern TerminalState term;

int terminal_mode();    // 0 when left
void term_status();     // the 25th line for the present state of terminal mode
int term_key(int key);  // 0 go on, 1 leave, 2 rewrite the status line
void local_echo(uint8_t byte);
void term_help();
