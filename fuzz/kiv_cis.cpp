// kiv's side of the online service's transfer protocol: the host's
// requests and records after SI. Input: the host's bytes as answering
// chunks. Whatever the host
// sends, both file slots end closed and files land in the drive itself.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "kiv/cis/cis.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  script_peer(input_text(data, size));
  FuzzDrive drive;
  drive.write("UP.TXT", "upload\r\nsecond line\r\n\x1A");
  memset(&options, 0, sizeof options);
  options.pace_loops = 400;
  options.xfer_replace = 0xFF;
  error_total = 0;
  memset(&transfer_files, 0, sizeof transfer_files);
  serve_cis_host();
  FUZZ_CHECK(!transfer_files.receive_open);
  FUZZ_CHECK(!transfer_files.transmit_open);
  FUZZ_CHECK(only_plain_files(drive.path));
  finish_run();
  return 0;
}
