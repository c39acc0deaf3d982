// Option letters and numeric parameters.
#include "kiv/command/options.h"

#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"

// Turns typed letters and numbers into one global set of switches and values. Two parsers walk a
// string of letters and a third takes one letter followed by digits; each item takes effect as it
// is met, so a later failure does not undo it. Three resets, for start-up, for a command and for a
// call, put groups of fields back, and each has to run before the parse it prepares or it would
// wipe the new settings.
OptionFlags options;

// The on value is worked out again for each letter because '!' clears value for the rest of the
// tail: called with 0xFF, "h!e" turns half_duplex on and echo off. A second '!' changes nothing,
// and an empty tail returns 0.
int parse_options(const char* tail, uint8_t value) {
  int result = 0;
  for (; *tail; tail++) {
    uint8_t on = value ? 0xFF : 0;
    switch (*tail) {
      case '!':
        value = 0;
        break;
      case '2':
        options.cis_mode = on;
        break;
      case 'a':
        options.auto_lf = on;
        break;
      case 'b':
        // The AND gives the mode itself when on is 0xFF and SEND_NORMAL when it is 0. The name is
        // stored in both cases; show_status puts "normal" in its place when the mode is
        // SEND_NORMAL.
        options.send_mode = on & SEND_BINARY;
        options.send_mode_name = "BINARY";
        break;
      case 'c':
        // Acts at once in the middle of the tail, then scanning goes on, so an unknown letter
        // further along still returns -1 instead of 1.
        dump_capture();
        close_receive_file(1);
        result = 1;
        break;
      case 'd':
        options.capture_on = (options.squelch_mode && !on) ? 0 : 1;
        break;
      case 'e':
        options.echo = on;
        break;
      case 'f':
        options.half_duplex = on ? 0 : 1;
        break;
      case 'g':
        options.go = on;
        break;
      case 'h':
        options.half_duplex = on;
        break;
      case 'i':
        options.transparent = on;
        break;
      case 'j':
        // An escape character already set by parameter e is kept, and only 0 is replaced by 0x1F.
        // Switching off clears it wherever it came from.
        if (on && options.escape_char == 0) options.escape_char = 0x1F;
        if (!on) options.escape_char = 0;
        options.jove_mode = on;
        break;
      case 'k':
        options.xfer_block = 1024;
        break;
      case 'l':
        options.lineprinter = on;
        break;
      case 'n':
        options.send_mode = on & SEND_NL_ONLY;
        options.send_mode_name = "NL ONLY";
        break;
      case 'o':
        options.exit_at_prompt = on;
        break;
      case 'p':
        options.send_mode = on & SEND_WAIT_FOR_PROMPT;
        options.send_mode_name = "WAIT FOR PROMPT";
        break;
      case 'q':
        options.host_paced = on;
        break;
      case 'r':
        options.send_mode = on & SEND_CR_ONLY;
        options.send_mode_name = "CR ONLY";
        break;
      case 's':
        options.squelch_mode = on;
        options.capture_on = on ? 0 : 1;
        break;
      case 't':
        options.pacing_on = on;
        break;
      case 'v':
        options.view_level++;
        break;
      case 'w':
        options.send_mode = on & SEND_CR_WAIT_FOR_NL;
        options.send_mode_name = "CR WAIT FOR NL";
        break;
      case 'x':
        options.exit_after_send = on;
        break;
      case 'z':
        options.eof_on_ctrl_z = on;
        break;
      default:
        return -1;
    }
  }
  return result;
}

// Letters can differ in meaning from parse_options: q sets xfer_quiet here but host_paced there.
// There is no off form, so flags stay set until clear_command_options runs.
int parse_transfer_options(const char* tail) {
  for (; *tail; tail++) {
    switch (*tail) {
      case '7':
        options.xfer_mask = 0x7F;
        break;
      case 'b':
        options.xfer_batch = 0xFF;
        break;
      case 'c':
        options.xfer_crc = 0xFF;
        break;
      case 'k':
        options.xfer_block = 1024;
        break;
      case 'q':
        options.xfer_quiet = 0xFF;
        break;
      case 't':
        options.xfer_then_term = 0xFF;
        break;
      case 'v':
        options.xfer_view = 0xFF;
        break;
      case 'y':
        options.xfer_replace = 0xFF;
        break;
      case 'z':
        options.xfer_zmodem = 0xFF;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

int set_parameter(const char* tail) {
  // The test for an empty tail comes first, which keeps tail[1] from being read beyond the
  // terminator.
  if (!tail[0] || tail[1] < '0' || tail[1] > '9') return -1;
  unsigned long number = 0;
  // Reading stops at the first non-digit, so "p750x" counts as 750. The mask keeps 32 bits where
  // unsigned long is wider, and the casts below narrow further: p70000 stores 4464.
  for (const char* p = tail + 1; *p >= '0' && *p <= '9'; p++) number = (number * 10 + (*p - '0')) & 0xFFFFFFFFUL;
  switch (tail[0]) {
    // Terminal mode reads keys as 7 bits: an escape character above 127
    // could never be typed.
    case 'e':
      options.escape_char = static_cast<uint8_t>(number & 0x7F);
      break;
    case 'g':
      options.go_char = static_cast<uint8_t>(number);
      break;
    case 'p':
      options.pause_limit = static_cast<uint16_t>(number);
      break;
    case 't':
      options.pace_loops = static_cast<uint16_t>(number);
      break;
    case 'w':
      options.pace_every = static_cast<uint16_t>(number);
      break;
    default:
      return -1;
  }
  return 0;
}

void set_option_defaults() {
  options.cis_mode = 0;
  options.half_duplex = 0;
  options.go = 0xFF;
  options.transparent = 0;
  options.escape_char = 0;
  options.lineprinter = 0;
  options.exit_at_prompt = 0;
  options.host_paced = 0;
  options.squelch_mode = 0;
  options.pacing_on = 0;
  options.exit_after_send = 0;
  options.eof_on_ctrl_z = 0;
  options.send_mode = SEND_NORMAL;
  options.pause_limit = 7500;
  options.pace_loops = 400;
  options.pace_every = 1;
  options.go_char = '\n';
}

void clear_command_options() {
  options.xfer_quiet = 0;
  options.xfer_view = 0;
  options.list_output_flag = 0;
  options.auto_lf = 0;
  options.view_level = 0;
  options.echo = 0;
  options.xfer_replace = 0;
  options.xfer_zmodem = 0;
  options.xfer_crc = 0;
  options.xfer_batch = 0;
  options.xfer_then_term = 0;
  options.xfer_block = 128;
  options.xfer_mask = 0xFF;
}

// The numeric parameters p, t, w and g are not touched, so they carry over from one call to the
// next.
void clear_call_options() {
  options.lineprinter = 0;
  options.escape_char = 0;
  options.jove_mode = 0;
  options.squelch_mode = 0;
  options.eof_on_ctrl_z = 0;
  options.half_duplex = 0;
  options.exit_after_send = 0;
  options.pacing_on = 0;
  options.transparent = 0;
  options.host_paced = 0;
  options.cis_mode = 0;
  options.go = 0xFF;
  options.send_mode = SEND_NORMAL;
}
