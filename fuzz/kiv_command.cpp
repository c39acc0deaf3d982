// kiv's command line: a typed line split into words and run. Input: the
// line, then the keys typed while it runs. Once the keys are used up the
// user leaves terminal mode (and ends a prompt) whenever the program
// waits, up to 64 times, and then the keyboard ends. The line is a
// scripted one that has hung up; drive A: is a fresh temporary directory
// with a few files in it.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"

namespace {

int leaves = 0;

void leave_terminal(Scripted& s, long) {
  if (!s.keys.empty()) return;
  if (leaves < 64) {
    leaves++;
    // The CR ends a prompt that took the keys meant for terminal mode.
    s.keys = (options.escape_char ? std::string(1, static_cast<char>(options.escape_char)) : "\x1BL") + "\r";
  } else if (s.last_wake & WAKE_KEYS) {
    s.waited_us = 24LL * 3600 * 1000000 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = input_text(data, size);
  std::string line = take_line(input).substr(0, 600);
  Scripted& s = script_devices("", input);
  s.on_wait = leave_terminal;
  leaves = 0;
  FuzzDrive drive;
  drive.write("PHONES.T", "board\tATDT5551234\tb1200\n");
  drive.write("NOTES.TXT", "one\r\ntwo\r\n\x1A");
  memset(&transfer_files, 0, sizeof transfer_files);
  set_option_defaults();
  clear_command_options();
  error_total = 0;
  if (allocate_capture() != 0) abort();
  reset_capture();
  int exit_code = 0;
  run_typed_line(line.c_str(), &exit_code);
  close_transmit_file();
  close_receive_file(0);
  finish_run();
  return 0;
}
