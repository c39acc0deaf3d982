// Fuzz target: the ZMODEM receiver fed arbitrary bytes, with time passing
// between pieces; files live in memory and are bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zmodem/zmodem.h"

namespace {

constexpr size_t FILE_LIMIT = 1 << 20;
std::string file;

int offer(void*, const ZmFileInfo& info, uint32_t* start) {
  file.clear();
  *start = info.resume ? 3 : 0;
  if (*start) file = "abc";
  return info.name[0] == 's' ? ZM_SKIP : ZM_ACCEPT;
}
int write_at(void*, uint32_t offset, const uint8_t* data, int count) {
  if (offset + static_cast<size_t>(count) > FILE_LIMIT) return -1;
  if (file.size() < offset + static_cast<size_t>(count)) file.resize(offset + static_cast<size_t>(count));
  if (count > 0) memcpy(&file[offset], data, static_cast<size_t>(count));
  return 0;
}
int read_at(void*, uint32_t offset, uint8_t* data, int count) {
  if (offset >= file.size()) return 0;
  size_t n = file.size() - offset < static_cast<size_t>(count) ? file.size() - offset : static_cast<size_t>(count);
  memcpy(data, file.data() + offset, n);
  return static_cast<int>(n);
}
void close_file(void*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Zmodem z;
  ZmConfig config = zm_default_config();
  config.resume_check = size > 0 && (data[0] & 1);
  ZmFiles files{nullptr, offer, write_at, nullptr, read_at, close_file};
  zm_start_receive(z, config, files);
  // Pieces of up to 64 bytes, a time-out's worth of counted time between
  // some of them, so split input and time-outs are both walked.
  size_t at = 0;
  while (at < size && z.result == ZM_RUNNING) {
    size_t n = 1 + data[at] % 64;
    if (n > size - at) n = size - at;
    zm_input(z, data + at, n);
    if (data[at] & 0x80) zm_elapse(z, config.timeout_us);
    z.out.clear();
    at += n;
  }
  file.clear();
  return 0;
}
