// The telnet receiver: bytes from a server, decoded whole and again cut
// in pieces; both must give the same data and the same answers, and every
// answer is one IAC command option triple. The encoder's output decodes
// to what it was given.
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/line_parts.h"

namespace {

struct Decoded {
  std::vector<uint8_t> offers, data, answers;
};

// Decodes bytes in pieces of the sizes step gives (0: all at once).
Decoded decode(const uint8_t* bytes, size_t size, uint8_t step) {
  Decoded d;
  line::TelnetState tn;
  line::telnet_start(tn, d.offers);
  size_t at = 0, piece = 0;
  while (at < size) {
    size_t n = step == 0 ? size - at : 1 + (step + piece++) % 7;
    if (n > size - at) n = size - at;
    line::telnet_receive(tn, bytes + at, n, d.data, d.answers);
    at += n;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Decoded whole = decode(data + 1, size - 1, 0);
  Decoded pieces = decode(data + 1, size - 1, data[0]);
  FUZZ_CHECK(whole.data == pieces.data);
  FUZZ_CHECK(whole.answers == pieces.answers);
  FUZZ_CHECK(whole.data.size() <= size - 1);
  FUZZ_CHECK(whole.answers.size() % 3 == 0);
  for (size_t i = 0; i < whole.answers.size(); i += 3) {
    FUZZ_CHECK(whole.answers[i] == 255);
    FUZZ_CHECK(whole.answers[i + 1] >= 251 && whole.answers[i + 1] <= 254);
  }
  // The same bytes sent, outside binary mode, come back as they were.
  line::TelnetState sender, receiver;
  std::vector<uint8_t> wire, back, none;
  for (size_t i = 1; i < size; i++) line::telnet_send(sender, data[i], wire);
  line::telnet_receive(receiver, wire.data(), wire.size(), back, none);
  FUZZ_CHECK(back == std::vector<uint8_t>(data + 1, data + size));
  FUZZ_CHECK(none.empty());
  return 0;
}
