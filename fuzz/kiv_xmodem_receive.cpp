// kiv's XMODEM receiver (one named file, or a batch whose names the
// sender gives). Input: a line of transfer option letters, a line of keys
// typed, then the sender's bytes as answering chunks. Whatever arrives,
// the file slot ends closed and every file lands in the drive itself.
#include "fuzz/support/fuzz_support.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/xmodem/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = input_text(data, size);
  std::string letters = take_line(input).substr(0, 16);
  std::string keys = take_line(input);
  script_peer(input, keys);
  FuzzDrive drive;
  set_option_defaults();
  clear_command_options();
  error_total = 0;
  parse_transfer_options(letters.c_str());
  char name[] = "OUT.BIN";
  char* names[] = {name};
  if (options.xfer_batch)
    receive_files(0, nullptr);
  else
    receive_files(1, names);
  FUZZ_CHECK(!transfer_files.receive_open);
  FUZZ_CHECK(only_plain_files(drive.path));
  finish_run();
  return 0;
}
