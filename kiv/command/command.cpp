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
#include "kiv/zmodem/transfer.h"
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
  char line[READER_LIMIT + 1];  // the line being run (typed, or the tail)
  char* words[WORD_TABLE];
  int word_count;
  int next_word;           // index of the next word to run
  char* rest;              // text behind the first separator, or null
  uint8_t backslash_cuts;  // the words came from text without ';'
  int exit_code;           // set when a command ends the program
  uint8_t ending;
};

CommandState cmd;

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

// Cuts the text at its first ';' and makes words of the part before the
// cut. Text without ';' is cut at a '\' later, as its words are run
// (cut_at_backslash), so that a '\' can stand inside a file name.
void split(char* text) {
  char* cut = strchr(text, ';');
  cmd.rest = nullptr;
  if (cut) {
    *cut = 0;
    cmd.rest = cut + 1;
  }
  cmd.backslash_cuts = cut ? 0 : 1;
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

// Cuts the words at the '\' at p: the text behind it, with the words that
// follow, becomes the rest; the words from index keep on are dropped.
void cut_line_at(char* p, int keep) {
  char* last = cmd.words[cmd.word_count - 1];
  char* end = last + strlen(last);
  *p = 0;
  for (char* q = p + 1; q < end; q++)
    if (*q == 0) *q = ' ';
  cmd.rest = p + 1;
  cmd.word_count = keep;
}

// A '\' in text without ';' separates commands, except inside a word that
// a command takes as a file name or pattern, where it separates the
// directories of a path (s b\*.bin). Cuts the command word at index at
// (index < 0: none) and then, unless names_files, the argc words behind
// it; returns how many of those words are left.
int cut_at_backslash(int at, int argc, bool names_files) {
  if (!cmd.backslash_cuts) return argc;
  if (at >= 0) {
    char* p = strchr(cmd.words[at], '\\');
    if (p) {
      cut_line_at(p, at + 1);
      return 0;
    }
  }
  if (names_files) return argc;
  for (int k = 0; k < argc; k++) {
    int i = cmd.next_word + k;
    char* p = strchr(cmd.words[i], '\\');
    if (!p) continue;
    int keep = p == cmd.words[i] ? i : i + 1;
    cut_line_at(p, keep);
    return keep - cmd.next_word;
  }
  return argc;
}

void enter_terminal() { terminal_mode(); }

unsigned word_number(const char* word) { return static_cast<unsigned>(strtoul(word, nullptr, 10)); }

bool has_wildcard(const char* word) { return strchr(word, '?') || strchr(word, '*'); }

// One command word being run: the word, its letters after the first, and
// the words it takes.
struct Command {
  char* word;
  char* tail;
  int argc;
  char** args;
};

// Handlers, one per row of the table below: 0, or -1 when the command
// failed.
int fail(const Command&) { return -1; }

int ignore(const Command&) { return 0; }

int bye(const Command&) {
  hang_up();
  return 0;
}

int line_break(const Command&) {
  send_break();
  return 0;
}

int bit_rate(const Command& c) { return set_line_rate(word_number(c.tail)) < 0 ? -1 : 0; }

int call(const Command& c) {
  if (c.argc < 1) return -1;
  return call_command(c.args[0]) < 0 ? -1 : 0;
}

int chat(const Command&) {
  options.echo = 0xFF;
  options.half_duplex = 0xFF;
  options.view_level = 1;
  options.auto_lf = 0xFF;
  enter_terminal();
  return 0;
}

int close(const Command&) {
  close_both_files();
  return 0;
}

// A listing that finds nothing has said so; it does not fail the line.
int dir(const Command& c) {
  if (strlen(c.word) > 3)
    dirr_command(c.argc, c.args);
  else
    dir_command(c.argc, c.args);
  return 0;
}

int options_off(const Command& c) { return parse_options(c.tail, 0) < 0 ? -1 : 0; }

int options_on(const Command& c) { return parse_options(c.tail, 0xFF) < 0 ? -1 : 0; }

int erase(const Command& c) {
  era_command(c.argc, c.args);
  return 0;
}

int upload(const Command& c) {
  close_transmit_file();
  if (parse_options(c.tail, 0xFF) < 0 || c.argc < 1) return -1;
  if (open_transmit_file(c.args[0]) < 0) return -1;
  return upload_command() < 0 ? -1 : 0;
}

int init_command(const Command&) {
  init();
  return 0;
}

int help(const Command&) {
  int r = help_command();
  screen_normal();
  return r < 0 ? -1 : 0;
}

int short_help(const Command&) {
  quick_help();
  return 0;
}

int kill(const Command&) {
  reset_capture();
  return 0;
}

int list(const Command& c) {
  options.list_output_flag = 0xFF;
  int r = list_command(c.argc, c.args);
  screen_normal();
  return r < 0 ? -1 : 0;
}

int disabled(const Command&) {
  close_transmit_file();
  con_puts("This function disabled\n");
  return 0;
}

int on_hook(const Command& c) {
  screen_normal();
  drop_dtr();
  if (starts_with(c.tail, "ff")) {
    close_both_files();
    end_program(0);
  } else {
    con_puts("On Hook");
  }
  return 0;
}

int parameter(const Command& c) { return set_parameter(c.tail) < 0 ? -1 : 0; }

int reset(const Command& c) {
  con_puts("\033z");
  close_transmit_file();
  dump_capture();
  close_receive_file(1);
  if (c.argc < 1) return 0;
  if (reset_capture_size(word_number(c.args[0])) < 0) return -1;
  show_status();
  return 0;
}

int replot_command(const Command& c) {
  replot(c.argc >= 1 ? static_cast<int>(word_number(c.args[0])) : 0);
  return 0;
}

int rewind(const Command&) {
  rewind_capture();
  return 0;
}

// With z the sender names the files: no word may follow.
int receive(const Command& c) {
  if (parse_transfer_options(c.tail) < 0) return -1;
  if (options.xfer_zmodem && c.argc > 0) return -1;
  if (c.argc == 0) options.xfer_batch = 0xFF;
  report_transfers(options.xfer_zmodem ? zmodem_receive_files() : receive_files(c.argc, c.args));
  if (options.xfer_then_term) enter_terminal();
  return 0;
}

int status(const Command&) {
  show_status();
  return 0;
}

int send(const Command& c) {
  if (c.argc < 1 || parse_transfer_options(c.tail) < 0) return -1;
  if (c.argc > 1 || has_wildcard(c.args[0])) options.xfer_batch = 0xFF;
  report_transfers(options.xfer_zmodem ? zmodem_send_files(c.argc, c.args) : send_files(c.argc, c.args));
  if (options.xfer_then_term) enter_terminal();
  return 0;
}

int type(const Command& c) {
  int r = type_command(c.argc, c.args);
  screen_normal();
  return r < 0 ? -1 : 0;
}

// Letter c among the options stays in the command loop.
int terminal(const Command& c) {
  if (c.argc >= 1 && open_capture(c.args[0]) < 0) return -1;
  int r = parse_options(c.tail, 0xFF);
  if (r < 0) return -1;
  if (r == 0) enter_terminal();
  return 0;
}

int unix_command(const Command&) {
  enter_terminal();
  return 0;
}

int word_count(const Command& c) { return wc_command(c.argc, c.args) < 0 ? -1 : 0; }

int write_capture(const Command&) {
  dump_capture();
  return 0;
}

int exit_command(const Command&) {
  close_both_files();
  end_program(0);
  return 0;
}

// How a row tests the letters after the first.
enum class Tail : uint8_t {
  prefix,       // they begin with the row's text (bye, byebye)
  digits,       // they begin with a decimal digit
  empty,        // there are none
  empty_alone,  // there are none and no word follows
  any,          // anything
};

// The words behind the command word that it takes.
enum class Takes : uint8_t {
  none,
  one,  // the next word, when there is one
  all,
  line,  // all, and the rest of the line is dropped
};

// What the words taken are: file names or patterns (a '\' in them is a
// directory separator), or other words.
enum class Words : uint8_t { other, files };

struct CommandRow {
  const char* letters;  // first letters that select the row
  Tail test;
  const char* text;  // for Tail::prefix
  Takes takes;
  Words words;
  int (*handler)(const Command&);
};

// The command table, searched in order: the first row whose letter and
// tail test match runs. A new command word is a new row placed before
// the "any" row of its letter, which otherwise takes the word.
constexpr CommandRow command_table[] = {
    {"b", Tail::prefix, "ye", Takes::none, Words::other, bye},
    {"b", Tail::prefix, "r", Takes::none, Words::other, line_break},
    {"b", Tail::digits, nullptr, Takes::none, Words::other, bit_rate},
    {"c", Tail::prefix, "all", Takes::one, Words::other, call},
    {"c", Tail::prefix, "hat", Takes::none, Words::other, chat},
    {"c", Tail::prefix, "lose", Takes::none, Words::other, close},
    {"c", Tail::any, nullptr, Takes::none, Words::other, fail},
    {"d", Tail::prefix, "ir", Takes::all, Words::files, dir},
    {"d", Tail::prefix, "ump", Takes::all, Words::other, ignore},
    {"d", Tail::any, nullptr, Takes::none, Words::other, options_off},
    {"e-", Tail::prefix, "ra", Takes::all, Words::files, erase},
    {"e-", Tail::any, nullptr, Takes::none, Words::other, options_on},
    {"f", Tail::any, nullptr, Takes::one, Words::files, upload},
    {"i", Tail::prefix, "nit", Takes::line, Words::other, init_command},
    {"i", Tail::any, nullptr, Takes::none, Words::other, fail},
    {"h", Tail::prefix, "elp", Takes::none, Words::other, help},
    {"h?", Tail::any, nullptr, Takes::none, Words::other, short_help},
    {"k", Tail::prefix, "ill", Takes::none, Words::other, kill},
    {"k", Tail::any, nullptr, Takes::none, Words::other, fail},
    {"l", Tail::prefix, "ist", Takes::all, Words::files, list},
    {"l", Tail::any, nullptr, Takes::none, Words::other, fail},
    {"m", Tail::any, nullptr, Takes::none, Words::other, disabled},
    {"o", Tail::any, nullptr, Takes::none, Words::other, on_hook},
    {"p", Tail::any, nullptr, Takes::none, Words::other, parameter},
    {"r", Tail::prefix, "eset", Takes::one, Words::other, reset},
    {"r", Tail::prefix, "ep", Takes::one, Words::other, replot_command},
    {"r", Tail::prefix, "ew", Takes::none, Words::other, rewind},
    {"r", Tail::any, nullptr, Takes::all, Words::files, receive},
    {"s", Tail::empty_alone, nullptr, Takes::none, Words::other, status},
    {"s", Tail::any, nullptr, Takes::all, Words::files, send},
    {"t", Tail::prefix, "ype", Takes::all, Words::files, type},
    {"t", Tail::any, nullptr, Takes::one, Words::files, terminal},
    {"u", Tail::prefix, "nix", Takes::none, Words::other, unix_command},
    {"u", Tail::any, nullptr, Takes::none, Words::other, fail},
    {"w", Tail::prefix, "c", Takes::all, Words::files, word_count},
    {"w", Tail::any, nullptr, Takes::none, Words::other, write_capture},
    {"x", Tail::empty, nullptr, Takes::none, Words::other, exit_command},
    {"x", Tail::any, nullptr, Takes::none, Words::other, ignore},
};

bool row_matches(const CommandRow& row, const char* word, int words_behind) {
  if (word[0] == 0 || !strchr(row.letters, word[0])) return false;
  const char* tail = word + 1;
  switch (row.test) {
    case Tail::prefix:
      return starts_with(tail, row.text);
    case Tail::digits:
      return tail[0] >= '0' && tail[0] <= '9';
    case Tail::empty:
      return tail[0] == 0;
    case Tail::empty_alone:
      return tail[0] == 0 && words_behind == 0;
    case Tail::any:
      return true;
  }
  return false;
}

// The row for a command word, or null: a first character no row names.
const CommandRow* find_row(const char* word, int words_behind) {
  for (const CommandRow& row : command_table)
    if (row_matches(row, word, words_behind)) return &row;
  return nullptr;
}

int words_taken(Takes takes, int words_behind) {
  switch (takes) {
    case Takes::none:
      return 0;
    case Takes::one:
      return words_behind > 0 ? 1 : 0;
    case Takes::all:
    case Takes::line:
      return words_behind;
  }
  return 0;
}

// Runs the words that remain, one command each, until the line is done,
// a command fails or the program ends.
void run_words() {
  while (cmd.next_word < cmd.word_count && !cmd.ending) {
    int at = cmd.next_word++;
    cut_at_backslash(at, 0, false);
    char* word = cmd.words[at];
    if (word[0] == 0) continue;  // the line began with '\'
    lower_case(word);
    clear_command_options();
    if (strchr(word, ':')) {
      select_disk(word);
      continue;
    }
    int behind = cmd.word_count - cmd.next_word;
    const CommandRow* row = find_row(word, behind);
    if (!row) {
      fail_line();
      return;
    }
    int argc = cut_at_backslash(-1, words_taken(row->takes, behind), row->words == Words::files);
    Command c{word, word + 1, argc, cmd.words + cmd.next_word};
    if (row->handler(c) < 0) {
      fail_line();
      return;
    }
    if (row->takes == Takes::line) {
      drop_line();
      return;
    }
    cmd.next_word += argc;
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
