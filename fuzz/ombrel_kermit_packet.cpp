// The Kermit packet reader: the remote's bytes read packet by packet
// until nothing more comes. Each packet read has a LEN in range, a
// sequence number 0..63 and its data ended by a NUL; the send-init
// fields and the data decoder take whatever a packet holds.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "ombrel/kermit/kermit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scripted& s = script_devices(input_text(data, size));
  kermit_link = KermitLink{};
  kermit_forget_held();
  // One packet per byte at most; a read that finds none gives 0 once the
  // line is empty.
  for (size_t packets = 0; packets <= size; packets++) {
    uint8_t buf[KERMIT_DATA_SIZE + 1];
    memset(buf, 0xAA, sizeof buf);
    int length = -1, sequence = -1;
    int type = kermit_receive_packet(&length, &sequence, buf);
    if (type == 0) {
      if (s.remote.empty()) break;
      continue;
    }
    FUZZ_CHECK(length >= 0 && length <= KERMIT_LEN_DATA_MAX);
    FUZZ_CHECK(sequence >= 0 && sequence <= 63);
    FUZZ_CHECK(buf[length] == 0);
    uint8_t decoded[KERMIT_DATA_SIZE + 1];
    int n = kermit_decode(buf, length, decoded);
    FUZZ_CHECK(n >= 0 && n <= length);
    if (type == 'S') {
      kermit_take_params(buf, length);
      FUZZ_CHECK(kermit_link.their_maxl <= KERMIT_DATA_SIZE);
      FUZZ_CHECK(kermit_link.eol != 0);
      FUZZ_CHECK(kermit_link.send_quote > ' ' && kermit_link.send_quote < 0x7F);
    }
  }
  finish_run();
  return 0;
}
