// The key decoder: what the user's terminal types. The first byte picks
// the prefix key; then each piece is a length byte, a delay byte
// (milliseconds before it comes) and the bytes. Two decoders take the
// same input, one each piece at once and one a byte at a time at the same
// moment: both must deliver the same keys, every key a byte value or the
// mark that keeps an Escape apart, and nothing is left pending at the end.
#include <deque>

#include "fuzz/support/fuzz_support.h"
#include "platform/console.h"

namespace {

std::deque<int> decode(const uint8_t* data, size_t size, bool bytewise) {
  static const int prefixes[] = {0x1D, -1, 0x1B, 0x00};
  console::KeyMapper m;
  m.reset(prefixes[data[0] & 3]);
  std::deque<int> keys;
  long long now = 1000;
  size_t i = 1;
  while (i + 2 <= size) {
    size_t n = data[i] & 0x0F;
    now += data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    int pending = m.pending_ms(now);
    FUZZ_CHECK(pending >= -1);
    if (pending == 0) m.expire(now, keys);
    if (bytewise) {
      for (size_t k = 0; k < n; k++) m.feed(data + i + k, 1, now, keys);
    } else if (n > 0) {  // the console feeds what a read got, never nothing
      m.feed(data + i, n, now, keys);
    }
    i += n;
  }
  now += console::KEY_WAIT_MS;
  if (m.pending_ms(now) == 0) m.expire(now, keys);
  m.finish(keys);
  FUZZ_CHECK(m.pending_ms(now) == -1);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::deque<int> keys = decode(data, size, false);
  FUZZ_CHECK(keys == decode(data, size, true));
  for (int k : keys) FUZZ_CHECK((k >= 0 && k <= 255) || k == console::KEY_APART);
  return 0;
}
