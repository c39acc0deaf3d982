// type, list, help and wc; squeezed files are decoded while shown.
#include "kiv/files/listing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/directory.h"
#include "kiv/files/files.h"
#include "platform/dos.h"

SqueezeState squeeze;

namespace {

constexpr int16_t END_LEAF = -(SQUEEZE_END_CODE + 1);

const char HELP_FILE[] = "KIVHELP.T";

// Buffered byte reader over a DOS handle.
struct Reader {
  int handle;
  uint8_t buffer[512];
  int pos;
  int length;
};
Reader shown;    // the transmit file of type
Reader counted;  // wc's own handle

void reader_start(Reader& r, int handle) {
  r.handle = handle;
  r.pos = 0;
  r.length = 0;
}

int read_byte(Reader& r) {
  if (r.pos >= r.length) {
    int n = dos_read(r.handle, r.buffer, sizeof r.buffer);
    if (n <= 0) {
      r.length = 0;
      r.pos = 0;
      return -1;
    }
    r.length = n;
    r.pos = 0;
  }
  return r.buffer[r.pos++];
}

// A little-endian signed 16-bit word, or 0x10000 at the end of the file.
constexpr long NO_WORD = 0x10000;
long read_word(Reader& r) {
  int lo = read_byte(r);
  if (lo < 0) return NO_WORD;
  int hi = read_byte(r);
  if (hi < 0) return NO_WORD;
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

int is_stop(int key) { return key == CTRL_C || key == CTRL_X || key == CTRL_K; }

void list_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void list_printf(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  for (const char* p = text; *p; p++) put_console(static_cast<uint8_t>(*p));
}

// The tree lives in transfer_buffer: node i, child b at 4i + 2b.
int tree_child(int node, int bit) {
  int at = node * 4 + bit * 2;
  return static_cast<int16_t>(static_cast<uint16_t>(transfer_buffer[at] | (transfer_buffer[at + 1] << 8)));
}

void set_tree_child(int node, int bit, int16_t value) {
  int at = node * 4 + bit * 2;
  uint16_t v = static_cast<uint16_t>(value);
  transfer_buffer[at] = static_cast<uint8_t>(v & 0xFF);
  transfer_buffer[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Every child in range, every leaf a byte or the end code, and no path
// from node that comes back to a node on it.
int tree_sound(int node, uint8_t* state) {
  state[node] = 1;  // on the current path
  for (int bit = 0; bit < 2; bit++) {
    int child = tree_child(node, bit);
    if (child < 0) {
      if (child < END_LEAF) return 0;
      continue;
    }
    if (child >= squeeze.nodes) return 0;
    if (state[child] == 1) return 0;
    if (state[child] == 0 && !tree_sound(child, state)) return 0;
  }
  state[node] = 2;  // checked
  return 1;
}

void invalid_tree() { list_printf("%s has invalid decode tree size\n", transfer_files.transmit_name); }

// Shows the open transmit file; returns the ending character.
int show_transmit_file() {
  reader_start(shown, transfer_files.transmit_handle);
  int first = read_byte(shown);
  int second = first < 0 ? -1 : read_byte(shown);
  if (first == (SQUEEZE_MARK & 0xFF) && second == (SQUEEZE_MARK >> 8)) return unsqueeze_to_console();
  // Files of fewer than two bytes are shown as they are.
  if (first < 0) return LISTING_END_OF_FILE;
  put_console_polled(first);
  if (second < 0) return LISTING_END_OF_FILE;
  put_console_polled(second);
  for (;;) {
    int b = read_byte(shown);
    if (b < 0) return LISTING_END_OF_FILE;
    if (b == CTRL_Z) return CTRL_Z;
    int key = put_console_polled(b);
    if (is_stop(key)) return key;
  }
}

// The end of type_file once the transmit slot holds the file.
int finish_type() {
  int ending = show_transmit_file();
  if (ending != CTRL_Z) put_console('\n');
  close_transmit_file();
  return (ending == CTRL_C || ending == CTRL_X) ? -1 : 0;
}

}  // namespace

int next_huffman_value() {
  int node = 0;
  // A sound tree reaches a leaf within as many steps as it has nodes.
  for (int steps = 0; steps <= SQUEEZE_MAX_NODES; steps++) {
    if (++squeeze.bit_pos > 7) {
      int b = read_byte(shown);
      if (b < 0) return -1;
      squeeze.code = static_cast<uint8_t>(b);
      squeeze.bit_pos = 0;
    } else {
      squeeze.code = static_cast<uint8_t>(squeeze.code >> 1);
    }
    int child = tree_child(node, squeeze.code & 1);
    if (child < 0) {
      int value = -(child + 1);
      if (value > SQUEEZE_END_CODE) return -1;
      return value == SQUEEZE_END_CODE ? CTRL_Z : value;
    }
    if (child >= squeeze.nodes) return -1;
    node = child;
  }
  return -1;
}

int next_unsqueezed_byte() {
  for (;;) {
    if (squeeze.repeat > 0) {
      squeeze.repeat--;
      return squeeze.last;
    }
    int v = next_huffman_value();
    if (v < 0) v = CTRL_Z;  // the data ended before the end code
    if (v != SQUEEZE_REPEAT) {
      squeeze.last = v;
      if (v == CTRL_Z) squeeze.repeat = 30000;  // every later call ends too
      return v;
    }
    int n = next_huffman_value();
    if (n < 0) {
      squeeze.last = CTRL_Z;
      squeeze.repeat = 30000;
      return CTRL_Z;
    }
    if (n == 0) return SQUEEZE_REPEAT;  // the byte 90h itself
    if (n == 1) continue;               // a run of one: no further copies
    squeeze.repeat = static_cast<uint16_t>(n - 2);
    return squeeze.last;
  }
}

int unsqueeze_to_console() {
  squeeze.repeat = 0;
  squeeze.bit_pos = 99;
  squeeze.last = 0;
  squeeze.nodes = 1;
  if (read_word(shown) == NO_WORD) return CTRL_Z;  // checksum, not compared
  list_printf("%s -> ", transfer_files.transmit_name);
  int c;
  while ((c = read_byte(shown)) > 0) put_console(static_cast<uint8_t>(c));
  put_console('\n');
  if (c < 0) return CTRL_Z;
  long count = read_word(shown);
  if (count == NO_WORD) return CTRL_Z;
  if (count < 0 || count > SQUEEZE_MAX_NODES) {
    invalid_tree();
    return -1;
  }
  set_tree_child(0, 0, END_LEAF);
  set_tree_child(0, 1, END_LEAF);
  for (int i = 0; i < count; i++) {
    for (int bit = 0; bit < 2; bit++) {
      long v = read_word(shown);
      if (v == NO_WORD) return CTRL_Z;
      set_tree_child(i, bit, static_cast<int16_t>(v));
    }
  }
  squeeze.nodes = count > 0 ? static_cast<int>(count) : 1;
  uint8_t state[SQUEEZE_MAX_NODES] = {};
  if (!tree_sound(0, state)) {
    invalid_tree();
    return -1;
  }
  for (;;) {
    int b = next_unsqueezed_byte();
    if (b == CTRL_Z) return CTRL_Z;
    int key = put_console_polled(b);
    if (is_stop(key)) return key;
  }
}

int type_file(char* name) {
  close_transmit_file();
  put_console_polled(FORM_FEED);
  if (open_transmit_file(name) < 0) return -1;
  return finish_type();
}

int help_command() {
  char name[sizeof HELP_FILE];
  memcpy(name, HELP_FILE, sizeof HELP_FILE);
  int handle = dos_open(name, 0);
  if (handle >= 0) {
    dos_close(handle);
    return type_file(name);
  }
  // No help on the current disk: the copy shipped with the program.
  close_transmit_file();
  put_console_polled(FORM_FEED);
  con_printf("'%s' ", name);
  handle = dos_open_program_file(name);
  if (handle < 0) {
    con_printf("Can't open %s\n", name);
    return -1;
  }
  adopt_transmit_file(handle, name);
  return finish_type();
}

int count_file(char* entry) {
  char name[NAME_ENTRY_SIZE + 64];
  snprintf(name, sizeof name, "%s", entry);
  remove_blanks(name);
  int handle = dos_open(name, 0);
  if (handle < 0) return -1;
  con_printf("%s opened for business\n", name);
  uint32_t lines = 0, words = 0, chars = 0;
  int in_word = 0;
  reader_start(counted, handle);
  for (int b; (b = read_byte(counted)) >= 0;) {
    chars++;
    if (b == '\n') lines++;
    if (b == ' ' || b == '\n' || b == '\t') {
      in_word = 0;
    } else if (!in_word) {
      in_word = 1;
      words++;
    }
    con_printf("lines: %7u Words: %7u Chars: %7u\r", static_cast<unsigned>(lines), static_cast<unsigned>(words),
               static_cast<unsigned>(chars));
  }
  dos_close(handle);
  con_printf("\nfile closed\n");
  if (con_ready()) return -1;
  con_printf("%s Lines: %7u Words: %7u Chars: %7u\n", name, static_cast<unsigned>(lines), static_cast<unsigned>(words),
             static_cast<unsigned>(chars));
  return 0;
}

int type_command(int count, char** patterns) {
  int result = expand_patterns(type_file, count, patterns);
  screen_normal();
  return result;
}

int list_command(int count, char** patterns) {
  options.list_output_flag = 0xFF;
  int result = expand_patterns(type_file, count, patterns);
  screen_normal();
  options.list_output_flag = 0;
  return result;
}

int wc_command(int count, char** patterns) { return expand_patterns(count_file, count, patterns); }
