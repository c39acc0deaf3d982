// The terminal program's core: its state, start-up, the terminal loop and
// the small screen and input operations the other parts share.
#pragma once
#include <cstdint>

struct TermState {
  int16_t printer_on;      // received bytes also go to the printer (F3)
  int16_t labels_on;       // the 25th-line key labels are shown (D CHR)
  int16_t xoff_sent;       // XOFF sent to the remote, an XON is owed
  int16_t book_loaded;     // the phone book text is held in book_area
  char shell_path[60];     // the command processor (COMSPEC)
  int16_t progress_shown;  // a progress line ending in CR is on the screen
  int16_t last_received;   // the latest byte terminal mode took, 0 for none
};
extern TermState term_state;

constexpr int ENV_COPY_SIZE = 200;

// The DOS version as DOS function 30h reports it (major in the low byte).
// The platform's by default; tests put an older one in.
extern unsigned (*dos_version_entry)();
// The environment block; the platform's by default, a test's own in tests.
extern const char* (*environment_entry)();

// Start-up in order; ends the program on an old DOS or a memory failure.
void start_up();
// Runs until DELLINE and returns; the program then ends with code 0.
void terminal_loop();
// One pass of the terminal loop (tests drive it pass by pass). Returns
// PASS_IDLE when nothing arrived and no key was read, PASS_BUSY after a
// byte or a key, PASS_END after DELLINE.
constexpr int PASS_IDLE = 0;
constexpr int PASS_BUSY = 1;
constexpr int PASS_END = 2;
int terminal_pass();
// Index just behind key in the 200-byte environment copy, or -1.
int env_lookup(const char* copy, const char* key);
// The serial settings of term_config into the BIOS configuration block.
void apply_line_settings();
// Screen colours and the key-label line.
void reset_screen();
// "\eE".
void clear_screen();
// A pause of n units, one NUL written to the console each (counted time:
// the platform makes each NUL wall-clock time and sleeps, never spins).
void nul_delay(int n);
// Outline of a rectangle in colour 7 through plot_pixel.
void draw_frame(int x0, int y0, int x1, int y1);
// One line from DOS standard input with its editing: CR dropped, at most
// size-1 bytes kept and NUL-terminated, the rest of a longer line dropped.
// Returns the length kept, -1 (and an empty text) when the input has
// ended and no key can come, or -2 (and an empty text) for ^C.
int read_line(char* buf, int size);
// Messages and prompts: formatted and written through DOS character
// output (each LF preceded by CR).
// A message written over a progress line clears the rest of that line.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A progress line: formatted text ending in CR, overwritten by the next
// progress line or message.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An existing file opened for writing at its end, or a new one created: a
// handle, or -1. A file that exists but cannot be written is never truncated.
int open_for_append(const char* name);
// Asks with prompt for the name of a file to receive into (size bytes
// with the NUL). A name that holds bytes already is told as "appending to
// NAME, N bytes" and asked for again: the same name appends, another one
// is looked at the same way. False for an empty answer.
bool ask_receive_name(const char* prompt, char* name, int size);
// Run by the platform at a forced end: captured text reaches the disk and
// a transfer's file keeps what arrived and is closed.
void forced_exit_save();

// Key actions of the core.
void show_help();
void show_key_labels();
void modem_hangup();
void toggle_printer();
void dos_shell();
// Runs a program as a child and waits; its exit status, or -1 when it
// cannot be started.
int run_program(const char* path, const char* tail);
