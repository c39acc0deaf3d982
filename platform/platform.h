// The stand-in machine: host options, start-up and shut-down, the clock.
#pragma once
#include <string>

#include "common/devices.h"

struct ProgramInfo {
  const char* name;     // "kiv"
  const char* version;  // shown by --version
  const char* summary;  // one line for --help
};

// Parses the host options (words beginning with "--"), sets up the
// console, the drives, the printer, the clock and the line. A bad option
// prints one line naming it and exits with code 2 before the screen is
// touched; --help and --version print and exit 0. Returns the command
// tail: the remaining words joined by single blanks.
std::string platform_start(int argc, char** argv, const ProgramInfo& info);

// Registers what the program must do when it is ended from outside
// (SIGHUP, SIGTERM, SIGINT, the terminal gone): write out captured text
// and close its files. It runs once, on the normal stack (never inside a
// signal handler) from the device call that notices the end (a status
// look, an input or a wait), before the terminal and the line are
// restored; the process then ends with 128 + the signal. A routine that
// has not finished within 5 s is cut short. nullptr removes it.
void platform_on_forced_exit(void (*save)());

// For the device layer: the terminal went away (a forced end, as SIGHUP),
// and the check at every poll that runs a due forced end.
void platform_terminal_gone();
void platform_poll_forced_exit();
// Readable once a forced end is due (poll it with the devices);
// platform_woken empties it.
int platform_wake_fd();
void platform_woken();

// Restores the terminal and the line and ends the process.
[[noreturn]] void platform_exit(int code);

// Restores the terminal and the serial device now (idempotent).
void platform_restore();

// --clock=FACTOR: every counted wait is multiplied by it (1 = normal).
extern double clock_factor;
// --kermit=basic: Kermit's send-init offers the six basic fields only.
extern bool kermit_basic_option;

// --zmodem=auto|manual: terminal mode starts a ZMODEM transfer the host
// begins (true, the default) or leaves it to the user's key or command.
extern bool zmodem_autostart;

// Host-side help text (the key map and the host options), for --help.
const char* platform_help_text();
