// ombrel's XMODEM receiver (F6). Input: a first byte choosing CRC (odd)
// or checksums, a line of keys (the name typed, then anything), then the
// sender's bytes as answering chunks. Every ending closes the file.
#include "fuzz/support/fuzz_support.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/xmodem/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string input = input_text(data + 1, size - 1);
  std::string keys = take_line(input);
  script_peer(input, keys);
  FuzzDrive drive;
  if (!capture_store.capture_area) alloc_capture_store();
  term_config.xmodem_crc = data[0] & 1;
  xmodem_receiver = {-1, 0, 1, 0};
  xmodem_receive_command();
  FUZZ_CHECK(xmodem_receiver.file == -1);
  finish_run();
  return 0;
}
