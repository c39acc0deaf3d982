// kiv's squeezed-file decoder, as type shows a file: the input is the
// file after its mark. A file that unpacks to more than the screen limit
// is ended with ^K, as a user would.
#include "fuzz/support/fuzz_support.h"
#include "kiv/files/listing.h"

namespace {
constexpr size_t SCREEN_LIMIT = 1 << 16;
size_t shown = 0;
void count_screen(uint8_t b) {
  if (shown < SCREEN_LIMIT) scripted().screen.push_back(static_cast<char>(b));
  if (++shown == SCREEN_LIMIT) scripted().keys = "\x0B";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  script_devices("");
  device_vectors.con_out = count_screen;
  shown = 0;
  FuzzDrive drive;
  drive.write("IN.SQ", "\x76\xFF" + input_text(data, size));
  char name[] = "IN.SQ";
  int r = type_file(name);
  FUZZ_CHECK(r == 0 || r == -1);
  finish_run();
  return 0;
}
