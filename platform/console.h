// The user's terminal as an H-19 compatible console (platform internal).
#pragma once
#include <cstddef>
#include <cstdint>

namespace console {

enum class Mode { Ansi, H19 };

struct Settings {
  Mode mode;
  int prefix_key;   // key that introduces a two-key Z-100 key; -1 = none
};

// Default mode: Ansi when standard output is a terminal, else H19.
Mode default_mode();

// Puts the terminal in raw mode (when standard input is a terminal) and
// arranges its restoration on every exit. Returns 0 or -1.
int open(const Settings& settings);
// Restores the terminal (cooked mode, scrolling region, attributes);
// idempotent. restore_now is async-signal-safe, for fatal signals.
void close();
void restore_now();
// Around a child program: hand the terminal back, then take it again.
void suspend();
void resume();

// Output: buffered; in Ansi mode Heath sequences are rendered as ANSI.
void write(const uint8_t* bytes, size_t count);
void flush();

// Input: the fd to poll (-1 once standard input has reached its end).
int input_fd();
// Reads what is readable and turns host key sequences into Z-100 keys.
void on_readable();
bool key_waiting();
int next_key();     // -1 when none waits
bool at_end();      // standard input is at its end and no key waits
// Milliseconds until a partial key sequence must be delivered as typed,
// or -1 when none is pending; on_timeout delivers it.
int pending_timeout_ms();
void on_timeout();

// Help text of the key map, for --help and the README.
const char* key_map_help();

}  // namespace console
