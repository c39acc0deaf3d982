// Stub console: passes bytes through; replaced by the real console.
#include "platform/console.h"

#include <unistd.h>

#include <deque>
#include <string>

namespace console {
namespace {
std::string out;
std::deque<int> keys;
bool eof = false;
}  // namespace
Mode default_mode() { return isatty(1) ? Mode::Ansi : Mode::H19; }
int open(const Settings&) { return 0; }
void close() { flush(); }
void restore_now() {}
void suspend() { flush(); }
void resume() {}
void write(const uint8_t* bytes, size_t count) { out.append(reinterpret_cast<const char*>(bytes), count); }
void flush() {
  if (!out.empty()) ::write(1, out.data(), out.size());
  out.clear();
}
int input_fd() { return eof ? -1 : 0; }
void on_readable() {
  unsigned char buf[256];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) {
    eof = true;
    return;
  }
  for (ssize_t i = 0; i < n; i++) keys.push_back(buf[i]);
}
bool key_waiting() { return !keys.empty(); }
int next_key() {
  if (keys.empty()) return -1;
  int k = keys.front();
  keys.pop_front();
  return k;
}
bool at_end() { return eof && keys.empty(); }
int pending_timeout_ms() { return -1; }
void on_timeout() {}
const char* key_map_help() { return ""; }
}  // namespace console
