// ombrel's Kermit receiver (shift F6) against a remote whose packets are
// the input, as answering chunks. Every ending leaves no file open and
// every file in the drive itself.
#include "fuzz/support/fuzz_support.h"
#include "ombrel/kermit/kermit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  script_peer(input_text(data, size));
  FuzzDrive drive;
  kermit_link = KermitLink{};
  kermit_forget_held();
  kermit_receive_command();
  FUZZ_CHECK(kermit_link.file == 0);
  FUZZ_CHECK(only_plain_files(drive.path));
  kermit_close_file();
  finish_run();
  return 0;
}
