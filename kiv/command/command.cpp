// Start-up, the command loop and the command table.
#include "kiv/command/command.h"

#include <cstdlib>
#include <cstring>

#include "common/devices.h"
#include "kiv/command/options.h"
#include "kiv/files/directory.h"
#include "kiv/files/files.h"
#include "kiv/files/listing.h"
#include "kiv/files/phones.h"
#include "kiv/line/line.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/replot.h"
#include "kiv/terminal/terminal.h"
#include "kiv/terminal/upload.h"
#include "kiv/xmodem/xmodem.h"
#include "platform/dos.h"

const char version_text[] = "1.0 (2026-12-22)";
int current_disk;
uint16_t error_total;

namespace {

constexpr int LINE_BUFFER = 134;   // what a command line may hold
constexpr int READER_LIMIT = 512;  // what the line reader accepts
constexpr int WORD_TABLE = 20;
constexpr int MAX_WORDS = WORD_TABLE - 1;

struct CommandState {
  char line[READER_LIMIT + 1];   // the line being run (typed, or the tail)
  char* words[WORD_TABLE];
  int word_count;
  int next_word;                 // index of the next word to run
  char* rest;                    // text behind the first separator, or null
  int exit_code;                 // set when a command ends the program
  uint8_t ending;
};

CommandState cmd;

// What a command did with the words behind it.
struct Outcome {
  int result;     // 0 or -1
  int taken;      // words consumed behind the command word
};

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void lower_case(char* word) {
  for (; *word; word++)
    if (*word >= 'A' && *word <= 'Z') *word += 'a' - 'A';
}

void end_program(int code) {
  cmd.exit_code = code;
  cmd.ending = 1;
}

void close_both_files() {
  dump_capture();
  close_receive_file(1);
  close_transmit_file();
}

// Breaks text into words: runs of 0x21..0x7E (and bytes above 0x7E, so
// host names in other scripts survive); blanks and tabs separate; any
// other control character ends the line. Returns the count, or -1 when
// there are more than MAX_WORDS.
int break_into_words(char* text) {
  int count = 0;
  char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') *p++ = 0;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20) {
      *p = 0;
      break;
    }
    if (count == MAX_WORDS) return -1;
    cmd.words[count++] = p;
    while (static_cast<unsigned char>(*p) > 0x20) p++;
  }
  cmd.words[count] = nullptr;
  return count;
}

void fail_line() {
  con_puts("Type HELP");
  cmd.word_count = 0;
  cmd.next_word = 0;
  cmd.rest = nullptr;
}

// Cuts the text at its first ';', else its first '\', and makes words of
// the part before the cut.
void split(char* text) {
  char* cut = strchr(text, ';');
  if (!cut) cut = strchr(text, '\\');
  cmd.rest = nullptr;
  if (cut) {
    *cut = 0;
    cmd.rest = cut + 1;
  }
  char* rest = cmd.rest;
  int count = break_into_words(text);
  cmd.next_word = 0;
  if (count < 0) {
    cmd.word_count = 0;
    fail_line();
    return;
  }
  cmd.word_count = count;
  cmd.rest = rest;
}

void enter_terminal() { terminal_mode(); }

unsigned word_number(const char* word) { return static_cast<unsigned>(strtoul(word, nullptr, 10)); }

bool has_wildcard(const char* word) { return strchr(word, '?') || strchr(word, '*'); }

// Runs one command word; args are the words behind it (argc of them).
Outcome run_command(char* word, int argc, char** args) {
  char* tail = word + 1;
  switch (word[0]) {
    case 'b':
      if (starts_with(tail, "ye")) {
        hang_up();
        return {0, 0};
      }
      if (starts_with(tail, "r")) {
        send_break();
        return {0, 0};
      }
      if (tail[0] >= '0' && tail[0] <= '9') return {set_line_rate(word_number(tail)), 0};
      return {-1, 0};
    case 'c':
      if (starts_with(tail, "all")) {
        if (argc < 1) return {-1, 0};
        return {call_command(args[0]), 1};
      }
      if (starts_with(tail, "hat")) {
        options.echo = 0xFF;
        options.half_duplex = 0xFF;
        options.view_level = 1;
        options.auto_lf = 0xFF;
        enter_terminal();
        return {0, 0};
      }
      if (starts_with(tail, "lose")) {
        close_both_files();
        return {0, 0};
      }
      return {-1, 0};
    case 'd':
      if (starts_with(tail, "ir")) {
        int r = strlen(word) > 3 ? dirr_command(argc, args) : dir_command(argc, args);
        (void)r;
        return {0, argc};
      }
      if (starts_with(tail, "ump")) return {0, argc};
      return {parse_options(tail, 0) < 0 ? -1 : 0, 0};
    case 'e':
    case '-':
      if (starts_with(tail, "ra")) {
        era_command(argc, args);
        return {0, argc};
      }
      return {parse_options(tail, 0xFF) < 0 ? -1 : 0, 0};
    case 'f':
      close_transmit_file();
      if (parse_options(tail, 0xFF) < 0) return {-1, 0};
      if (argc < 1) return {-1, 0};
      if (open_transmit_file(args[0]) < 0) return {-1, 1};
      return {upload_command(), 1};
    case 'i':
      if (starts_with(tail, "nit")) {
        init();
        return {0, argc};
      }
      return {-1, 0};
    case 'h':
      if (starts_with(tail, "elp")) {
        int r = help_command();
        screen_normal();
        return {r, 0};
      }
      quick_help();
      return {0, 0};
    case '?':
      quick_help();
      return {0, 0};
    case 'k':
      if (starts_with(tail, "ill")) {
        reset_capture();
        return {0, 0};
      }
      return {-1, 0};
    case 'l':
      if (starts_with(tail, "ist")) {
        options.list_output_flag = 0xFF;
        int r = list_command(argc, args);
        screen_normal();
        return {r, argc};
      }
      return {-1, 0};
    case 'm':
      close_transmit_file();
      con_puts("This function disabled\n");
      return {0, 0};
    case 'o':
      screen_normal();
      drop_dtr();
      if (starts_with(tail, "ff")) {
        close_both_files();
        end_program(0);
      } else {
        con_puts("On Hook");
      }
      return {0, 0};
    case 'p':
      return {set_parameter(tail), 0};
    case 'r':
      if (starts_with(tail, "eset")) {
        con_puts("\033z");
        close_transmit_file();
        dump_capture();
        close_receive_file(1);
        if (argc >= 1) {
          if (reset_capture_size(word_number(args[0])) < 0) return {-1, 1};
          show_status();
          return {0, 1};
        }
        return {0, 0};
      }
      if (starts_with(tail, "ep")) {
        replot(argc >= 1 ? static_cast<int>(word_number(args[0])) : 0);
        return {0, argc >= 1 ? 1 : 0};
      }
      if (starts_with(tail, "ew")) {
        rewind_capture();
        return {0, 0};
      }
      if (parse_transfer_options(tail) < 0) return {-1, 0};
      if (argc == 0) options.xfer_batch = 0xFF;
      report_transfers(receive_files(argc, args));
      if (options.xfer_then_term) enter_terminal();
      return {0, argc};
    case 's':
      if (tail[0] == 0 && argc == 0) {
        show_status();
        return {0, 0};
      }
      if (argc < 1) return {-1, 0};
      if (parse_transfer_options(tail) < 0) return {-1, 0};
      if (argc > 1 || has_wildcard(args[0])) options.xfer_batch = 0xFF;
      report_transfers(send_files(argc, args));
      if (options.xfer_then_term) enter_terminal();
      return {0, argc};
    case 't': {
      if (starts_with(tail, "ype")) {
        int r = type_command(argc, args);
        screen_normal();
        return {r, argc};
      }
      int taken = 0;
      if (argc >= 1) {
        taken = 1;
        if (open_capture(args[0]) < 0) return {-1, taken};
      }
      int r = parse_options(tail, 0xFF);
      if (r < 0) return {-1, taken};
      if (r == 0) enter_terminal();
      return {0, taken};
    }
    case 'u':
      if (starts_with(tail, "nix")) {
        enter_terminal();
        return {0, 0};
      }
      return {-1, 0};
    case 'w':
      if (starts_with(tail, "c")) {
        return {wc_command(argc, args), argc};
      }
      dump_capture();
      return {0, 0};
    case 'x':
      if (tail[0] == 0) {
        close_both_files();
        end_program(0);
      }
      return {0, 0};
    default:
      return {-1, 0};
  }
}

// Runs the words that remain, one command each, until the line is done,
// a command fails or the program ends.
void run_words() {
  while (cmd.next_word < cmd.word_count && !cmd.ending) {
    char* word = cmd.words[cmd.next_word++];
    lower_case(word);
    clear_command_options();
    if (strchr(word, ':')) {
      select_disk(word);
      continue;
    }
    int argc = cmd.word_count - cmd.next_word;
    char** args = cmd.words + cmd.next_word;
    bool is_init = word[0] == 'i' && starts_with(word + 1, "nit");
    Outcome out = run_command(word, argc, args);
    if (out.result < 0) {
      fail_line();
      return;
    }
    if (is_init) {
      cmd.word_count = 0;
      cmd.next_word = 0;
      cmd.rest = nullptr;
      return;
    }
    cmd.next_word += out.taken;
  }
}

// A typed line: a '*' line is text to send; any other line is split.
void take_line(char* text) {
  if (text[0] == '*') {
    set_transmit_line(text + 1);
    options.exit_after_send = 0xFF;
    enter_terminal();
    return;
  }
  split(text);
}

// Reads a line at the prompt. 0, or 1 when the program is to end.
int prompt_and_read() {
  // What terminal mode or a transfer left on the 25th line may be stale:
  // at the prompt it shows an open capture file, or nothing.
  if (status_line_written) {
    if (transfer_files.receive_open)
      show_receive_status();
    else
      screen_normal();
  }
  con_printf(">>>%c:", 'a' + current_disk);
  int n = dos_read_line(cmd.line, READER_LIMIT);
  if (n == -2) {
    con_puts("*Control C*\n");
    close_both_files();
    end_program(0);
    return 1;
  }
  if (n == -1) {  // no more input: end as x does
    close_both_files();
    end_program(0);
    return 1;
  }
  screen_normal();
  if (n >= LINE_BUFFER) {
    con_puts("Type HELP");
    return 0;
  }
  take_line(cmd.line);
  return 0;
}

void banner() {
  con_puts("\033E");
  con_puts("Kiv, the command-line serial communications program of the kiv team\n");
  con_printf("%s %s\n", "5 mHz Z100 KIV", version_text);
  con_puts("Running on Linux through its own stand-in machine, 2026\n");
}

}  // namespace

void screen_normal() {
  con_puts("\033y1\033x9\033v");
  status_line_written = 0;
}

void init() {
  serial_ports.data = PORT_DATA;
  serial_ports.status = PORT_STATUS;
  read_line_rate();
  set_option_defaults();
  reset_capture();
  current_disk = dos_current_disk();
  if (current_disk < 0) current_disk = 0;
}

int run_typed_line(const char* line, int* exit_code) {
  strncpy(cmd.line, line, READER_LIMIT);
  cmd.line[READER_LIMIT] = 0;
  cmd.ending = 0;
  if (strlen(cmd.line) >= static_cast<size_t>(LINE_BUFFER)) {
    con_puts("Type HELP");
    return 0;
  }
  take_line(cmd.line);
  for (;;) {
    if (cmd.ending) break;
    if (cmd.next_word < cmd.word_count) {
      run_words();
    } else if (cmd.rest) {
      split(cmd.rest);
    } else {
      break;
    }
  }
  if (cmd.ending && exit_code) *exit_code = cmd.exit_code;
  return cmd.ending ? 1 : 0;
}

void forced_exit_save() {
  keep_received_blocks();
  save_files_at_exit();
}

int kiv_main(const char* tail) {
  memset(&cmd, 0, sizeof cmd);
  banner();
  if (allocate_capture() < 0) {
    con_puts("Not enough memory for the capture buffer\n");
    return -1;
  }
  init();
  strncpy(cmd.line, tail, READER_LIMIT);
  cmd.line[READER_LIMIT] = 0;
  int count = break_into_words(cmd.line);
  if (count < 0) {
    con_puts("Type HELP");
    count = 0;
  }
  cmd.word_count = count;
  cmd.next_word = 0;
  screen_normal();
  for (;;) {
    if (cmd.ending) return cmd.exit_code;
    if (cmd.next_word < cmd.word_count) {
      run_words();
    } else if (cmd.rest) {
      split(cmd.rest);
    } else if (options.exit_at_prompt) {
      close_both_files();  // as x does: nothing captured is lost
      return 0;
    } else {
      prompt_and_read();
    }
  }
}
