// The console renderer: what a remote sends to the screen. The first
// byte picks the terminal's height and the size of the pieces fed; bytes
// 0xF8..0xFF after it are no output but a resize, a pixel plot and
// draw, a child program's return.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "platform/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  console::Renderer r;
  r.reset(data[0] & 0x3F);
  std::string out;
  r.setup(out);
  size_t piece = 1 + (data[0] >> 6) * 5;
  for (size_t i = 1; i < size;) {
    uint8_t b = data[i];
    if (b >= 0xF8 && i + 2 < size) {
      int x = data[i + 1] * 3 - 20, y = data[i + 2] - 15;
      switch (b) {
        case 0xF8: r.resize(data[i + 1] & 0x3F, out); break;
        case 0xF9: r.plot(x, y, true); break;
        case 0xFA: r.plot(x, y, false); break;
        case 0xFB: r.draw_pixels(out); break;
        case 0xFC: r.take_back(out); break;
        default: r.feed(data + i, 3, out); break;
      }
      i += 3;
      continue;
    }
    size_t n = size - i < piece ? size - i : piece;
    r.feed(data + i, n, out);
    i += n;
  }
  r.draw_pixels(out);
  r.restore(out);
  FUZZ_CHECK(r.status_col >= 0 && r.status_col <= 80);
  FUZZ_CHECK(r.main_rows() >= 1 && r.status_row() >= 1);
  return 0;
}
