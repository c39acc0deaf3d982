// Stub line: a local loopback; replaced by the real line backends.
#include "platform/line.h"

#include <cstring>
#include <vector>

namespace line {
namespace {
std::vector<uint8_t> pending;
uint8_t config[16] = {0, 0, 0, 0, 13, 0, 0x4C};
uint8_t mode1 = 0x4E, mode2 = 0x3D;
int mode_pointer = 0;
}  // namespace
int open(const std::string&, std::string&) { return 0; }
void close() {}
void restore_now() {}
int fd() { return -1; }
int timeout_ms() { return pending.empty() ? -1 : 0; }
void service() {
  if (!pending.empty()) {
    aux_receive(pending.data(), pending.size());
    pending.clear();
  }
}
void put(uint8_t byte) { pending.push_back(byte); }
void flush() {}
uint8_t port_read(uint8_t port) {
  if (port == 0xEF) {
    mode_pointer = 0;
    return 0x37;
  }
  if (port == 0xEE) return mode_pointer++ == 0 ? mode1 : mode2;
  return 0;
}
void port_write(uint8_t port, uint8_t value) {
  if (port == 0xEE) {
    if (mode_pointer++ == 0)
      mode1 = value;
    else
      mode2 = value;
  }
}
void config_changed(const uint8_t* c) { memcpy(config, c, sizeof config); }
void read_config(uint8_t* c) { memcpy(c, config, sizeof config); }
}  // namespace line
