// The console renderer: what a remote sends to the screen. The first
// byte picks the terminal's height and a piece size; bytes 0xF8..0xFF
// followed by two argument bytes are no output but a resize, a pixel
// plot, a draw, a child program's return. Two renderers take the same
// input, one each stretch of output at once and one in pieces: both must
// write the same bytes.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "platform/console.h"

namespace {

// Runs the input through r, output stretches in pieces of piece bytes
// (0: whole).
std::string render(console::Renderer& r, const uint8_t* data, size_t size, size_t piece) {
  std::string out;
  r.reset(data[0] & 0x3F);
  r.setup(out);
  size_t i = 1;
  while (i < size) {
    uint8_t b = data[i];
    if (b >= 0xF8 && i + 2 < size) {
      int x = data[i + 1] * 3 - 20, y = data[i + 2] - 15;
      switch (b) {
        case 0xF8:
          r.resize(data[i + 1] & 0x3F, out);
          break;
        case 0xF9:
          r.plot(x, y, true);
          break;
        case 0xFA:
          r.plot(x, y, false);
          break;
        case 0xFB:
          r.draw_pixels(out);
          break;
        case 0xFC:
          r.take_back(out);
          break;
        default:
          r.feed(data + i, 3, out);
          break;
      }
      i += 3;
      continue;
    }
    size_t end = i;
    while (end < size && !(data[end] >= 0xF8 && end + 2 < size)) end++;
    for (size_t at = i; at < end;) {
      size_t n = piece == 0 || end - at < piece ? end - at : piece;
      r.feed(data + at, n, out);
      at += n;
    }
    i = end;
  }
  r.draw_pixels(out);
  r.restore(out);
  return out;
}

console::Renderer whole, pieces;  // big (the pixel planes): made once

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  whole = console::Renderer{};
  pieces = console::Renderer{};
  std::string a = render(whole, data, size, 0);
  std::string b = render(pieces, data, size, 1 + (data[0] >> 6));
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(whole.status_col >= 0 && whole.status_col <= 80);
  FUZZ_CHECK(whole.main_rows() >= 1 && whole.status_row() >= 1);
  return 0;
}
