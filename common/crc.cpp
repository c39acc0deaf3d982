#include "common/crc.h"

uint16_t update_crc(uint8_t byte, uint16_t crc) {
  for (int bit = 7; bit >= 0; bit--) {
    bool carry = crc & 0x8000;
    crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
    if (carry) crc ^= 0x1021;
  }
  return crc;
}
