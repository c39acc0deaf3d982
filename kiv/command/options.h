// kiv's option letters and parameters.
#pragma once
#include <cstdint>

// Line ends of uploads, the values of send_mode.
constexpr uint8_t SEND_NORMAL = 0;           // CR LF
constexpr uint8_t SEND_CR_ONLY = 1;          // LF after CR dropped
constexpr uint8_t SEND_NL_ONLY = 2;          // CR dropped, LF sent
constexpr uint8_t SEND_CR_WAIT_FOR_NL = 3;   // after CR wait for the echo
constexpr uint8_t SEND_WAIT_FOR_PROMPT = 4;  // after CR wait for go_char
constexpr uint8_t SEND_BINARY = 0x80;        // every byte as it is, ^Z too

struct OptionFlags {
  uint8_t cis_mode;         // '2' per call
  uint8_t auto_lf;          // 'a' per command
  uint8_t echo;             // 'e' per command
  uint8_t view_level;       // 'v' counts, per command
  uint8_t half_duplex;      // 'h' on, 'f' inverse, per call
  uint8_t go;               // 'g', on by default, per call
  uint8_t transparent;      // 'i' per call
  uint8_t jove_mode;        // 'j' per call
  uint8_t escape_char;      // 'j', parameter 'e', per call
  uint8_t lineprinter;      // 'l' per call
  uint8_t exit_at_prompt;   // 'o'
  uint8_t host_paced;       // 'q' per call
  uint8_t squelch_mode;     // 's' per call
  uint8_t capture_on;       // 'd', 's'
  uint8_t pacing_on;        // 't' per call
  uint8_t exit_after_send;  // 'x' per call
  uint8_t eof_on_ctrl_z;    // 'z' per call
  uint8_t send_mode;        // one of the SEND_ values
  const char* send_mode_name;
  uint16_t xfer_block;  // 128 or 1024, per command
  uint8_t xfer_mask;    // 0xFF or 0x7F, per command
  uint8_t xfer_batch;
  uint8_t xfer_crc;
  uint8_t xfer_quiet;
  uint8_t xfer_then_term;
  uint8_t xfer_view;
  uint8_t xfer_replace;
  uint8_t xfer_zmodem;  // 'z': the transfer is ZMODEM
  uint8_t list_output_flag;
  uint16_t pause_limit;  // parameter 'p', 7500
  uint16_t pace_loops;   // parameter 't', 400
  uint16_t pace_every;   // parameter 'w', 1
  uint8_t go_char;       // parameter 'g', LF
};

extern OptionFlags options;

// Applies option letters with value 0xFF (on) or 0 (off). Returns -1 at
// the first unknown letter (earlier letters stay applied), 1 if 'c'
// occurred, else 0.
int parse_options(const char* tail, uint8_t value);
// Transfer letters 7 b c k q t v y z; -1 at an unknown letter, else 0.
int parse_transfer_options(const char* tail);
// Numeric parameters e g p t w followed by digits; 0 or -1.
int set_parameter(const char* tail);

void set_option_defaults();    // init: every field but the per-command ones, capture_on, jove_mode, send_mode_name
void clear_command_options();  // before each command word
void clear_call_options();     // the call command
