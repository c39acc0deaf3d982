// kiv's call command over PHONES.T. Input: a line with the name asked
// for, then the directory's bytes. A dial sends one dial string, ended by
// CR, with no TAB or LF in it.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/files/phones.h"
#include "kiv/line/line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = input_text(data, size);
  std::string name = take_line(input).substr(0, 40);
  Scripted& s = script_devices("");
  FuzzDrive drive;
  drive.write("PHONES.T", input);
  memset(&transfer_files, 0, sizeof transfer_files);
  set_option_defaults();
  line_rate = 300;
  char word[41];
  strncpy(word, name.c_str(), sizeof word);
  word[40] = 0;
  if (call_command(word) == 0) {
    FUZZ_CHECK(!s.sent.empty() && s.sent.back() == '\r');
    FUZZ_CHECK(s.sent.find_first_of("\t\n") == std::string::npos);
  } else {
    FUZZ_CHECK(s.sent.empty());
  }
  finish_run();
  return 0;
}
