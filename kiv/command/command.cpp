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
  bool ends_line; // the rest of the line and its pending rest are dropped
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

void drop_line() {
  cmd.word_count = 0;
  cmd.next_word = 0;
  cmd.rest = nullptr;
}

void fail_line() {
  con_puts("Type HELP");
  drop_line();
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

// One command word being run: the word, its letters after the first, and
// the words behind it.
struct Command {
  char* word;
  char* tail;
  int argc;
  char** args;
};

constexpr Outcome done{0, 0, false};
constexpr Outcome failed{-1, 0, false};

Outcome result_of(int r, int taken = 0) { return {r < 0 ? -1 : 0, taken, false}; }
Outcome all_words(int r, const Command& c) { return result_of(r, c.argc); }

// Handlers, one per row of the table below.
Outcome fail(const Command&) { return failed; }

Outcome bye(const Command&) {
  hang_up();
  return done;
}

Outcome line_break(const Command&) {
  send_break();
  return done;
}

Outcome bit_rate(const Command& c) { return result_of(set_line_rate(word_number(c.tail))); }

Outcome call(const Command& c) {
  if (c.argc < 1) return failed;
  return result_of(call_command(c.args[0]), 1);
}

Outcome chat(const Command&) {
  options.echo = 0xFF;
  options.half_duplex = 0xFF;
  options.view_level = 1;
  options.auto_lf = 0xFF;
  enter_terminal();
  return done;
}

Outcome close(const Command&) {
  close_both_files();
  return done;
}

// A listing that finds nothing has said so; it does not fail the line.
Outcome dir(const Command& c) {
  if (strlen(c.word) > 3)
    dirr_command(c.argc, c.args);
  else
    dir_command(c.argc, c.args);
  return all_words(0, c);
}

Outcome dump(const Command& c) { return all_words(0, c); }

Outcome options_off(const Command& c) { return result_of(parse_options(c.tail, 0)); }

Outcome options_on(const Command& c) { return result_of(parse_options(c.tail, 0xFF)); }

Outcome erase(const Command& c) {
  era_command(c.argc, c.args);
  return all_words(0, c);
}

Outcome upload(const Command& c) {
  close_transmit_file();
  if (parse_options(c.tail, 0xFF) < 0 || c.argc < 1) return failed;
  if (open_transmit_file(c.args[0]) < 0) return {-1, 1, false};
  return result_of(upload_command(), 1);
}

Outcome init_command(const Command& c) {
  init();
  return {0, c.argc, true};
}

Outcome help(const Command&) {
  int r = help_command();
  screen_normal();
  return result_of(r);
}

Outcome short_help(const Command&) {
  quick_help();
  return done;
}

Outcome kill(const Command&) {
  reset_capture();
  return done;
}

Outcome list(const Command& c) {
  options.list_output_flag = 0xFF;
  int r = list_command(c.argc, c.args);
  screen_normal();
  return all_words(r, c);
}

Outcome disabled(const Command&) {
  close_transmit_file();
  con_puts("This function disabled\n");
  return done;
}

Outcome on_hook(const Command& c) {
  screen_normal();
  drop_dtr();
  if (starts_with(c.tail, "ff")) {
    close_both_files();
    end_program(0);
  } else {
    con_puts("On Hook");
  }
  return done;
}

Outcome parameter(const Command& c) { return result_of(set_parameter(c.tail)); }

Outcome reset(const Command& c) {
  con_puts("\033z");
  close_transmit_file();
  dump_capture();
  close_receive_file(1);
  if (c.argc < 1) return done;
  if (reset_capture_size(word_number(c.args[0])) < 0) return {-1, 1, false};
  show_status();
  return {0, 1, false};
}

Outcome replot_command(const Command& c) {
  replot(c.argc >= 1 ? static_cast<int>(word_number(c.args[0])) : 0);
  return {0, c.argc >= 1 ? 1 : 0, false};
}

Outcome rewind(const Command&) {
  rewind_capture();
  return done;
}

Outcome receive(const Command& c) {
  if (parse_transfer_options(c.tail) < 0) return failed;
  if (c.argc == 0) options.xfer_batch = 0xFF;
  report_transfers(receive_files(c.argc, c.args));
  if (options.xfer_then_term) enter_terminal();
  return all_words(0, c);
}

Outcome status(const Command&) {
  show_status();
  return done;
}

Outcome send(const Command& c) {
  if (c.argc < 1 || parse_transfer_options(c.tail) < 0) return failed;
  if (c.argc > 1 || has_wildcard(c.args[0])) options.xfer_batch = 0xFF;
  report_transfers(send_files(c.argc, c.args));
  if (options.xfer_then_term) enter_terminal();
  return all_words(0, c);
}

Outcome type(const Command& c) {
  int r = type_command(c.argc, c.args);
  screen_normal();
  return all_words(r, c);
}

// Letter c among the options stays in the command loop.
Outcome terminal(const Command& c) {
  int taken = 0;
  if (c.argc >= 1) {
    taken = 1;
    if (open_capture(c.args[0]) < 0) return {-1, taken, false};
  }
  int r = parse_options(c.tail, 0xFF);
  if (r < 0) return {-1, taken, false};
  if (r == 0) enter_terminal();
  return {0, taken, false};
}

Outcome unix_command(const Command&) {
  enter_terminal();
  return done;
}

Outcome word_count(const Command& c) { return all_words(wc_command(c.argc, c.args), c); }

Outcome write_capture(const Command&) {
  dump_capture();
  return done;
}

Outcome ignore(const Command&) { return done; }

Outcome exit_command(const Command&) {
  close_both_files();
  end_program(0);
  return done;
}

// How a row tests the letters after the first.
enum class Tail : uint8_t {
  prefix,      // they begin with the row's text (bye, byebye)
  digits,      // they begin with a decimal digit
  empty,       // there are none
  empty_alone, // there are none and no word follows
  any,         // anything
};

struct CommandRow {
  const char* letters;  // first letters that select the row
  Tail test;
  const char* text;     // for Tail::prefix
  Outcome (*handler)(const Command&);
};

// The command table, searched in order: the first row whose letter and
// tail test match runs. A new command word is a new row placed before
// the "any" row of its letter, which otherwise takes the word.
constexpr CommandRow command_table[] = {
    {"b", Tail::prefix, "ye", bye},
    {"b", Tail::prefix, "r", line_break},
    {"b", Tail::digits, nullptr, bit_rate},
    {"c", Tail::prefix, "all", call},
    {"c", Tail::prefix, "hat", chat},
    {"c", Tail::prefix, "lose", close},
    {"c", Tail::any, nullptr, fail},
    {"d", Tail::prefix, "ir", dir},
    {"d", Tail::prefix, "ump", dump},
    {"d", Tail::any, nullptr, options_off},
    {"e-", Tail::prefix, "ra", erase},
    {"e-", Tail::any, nullptr, options_on},
    {"f", Tail::any, nullptr, upload},
    {"i", Tail::prefix, "nit", init_command},
    {"i", Tail::any, nullptr, fail},
    {"h", Tail::prefix, "elp", help},
    {"h?", Tail::any, nullptr, short_help},
    {"k", Tail::prefix, "ill", kill},
    {"k", Tail::any, nullptr, fail},
    {"l", Tail::prefix, "ist", list},
    {"l", Tail::any, nullptr, fail},
    {"m", Tail::any, nullptr, disabled},
    {"o", Tail::any, nullptr, on_hook},
    {"p", Tail::any, nullptr, parameter},
    {"r", Tail::prefix, "eset", reset},
    {"r", Tail::prefix, "ep", replot_command},
    {"r", Tail::prefix, "ew", rewind},
    {"r", Tail::any, nullptr, receive},
    {"s", Tail::empty_alone, nullptr, status},
    {"s", Tail::any, nullptr, send},
    {"t", Tail::prefix, "ype", type},
    {"t", Tail::any, nullptr, terminal},
    {"u", Tail::prefix, "nix", unix_command},
    {"u", Tail::any, nullptr, fail},
    {"w", Tail::prefix, "c", word_count},
    {"w", Tail::any, nullptr, write_capture},
    {"x", Tail::empty, nullptr, exit_command},
    {"x", Tail::any, nullptr, ignore},
};

bool row_matches(const CommandRow& row, const Command& c) {
  if (c.word[0] == 0 || !strchr(row.letters, c.word[0])) return false;
  switch (row.test) {
    case Tail::prefix: return starts_with(c.tail, row.text);
    case Tail::digits: return c.tail[0] >= '0' && c.tail[0] <= '9';
    case Tail::empty: return c.tail[0] == 0;
    case Tail::empty_alone: return c.tail[0] == 0 && c.argc == 0;
    case Tail::any: return true;
  }
  return false;
}

// Runs one command word; args are the words behind it (argc of them). A
// first character no row names fails.
Outcome run_command(char* word, int argc, char** args) {
  Command c{word, word + 1, argc, args};
  for (const CommandRow& row : command_table)
    if (row_matches(row, c)) return row.handler(c);
  return failed;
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
    Outcome out = run_command(word, argc, args);
    if (out.result < 0) {
      fail_line();
      return;
    }
    if (out.ends_line) {
      drop_line();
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
  poll_count = 300;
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
