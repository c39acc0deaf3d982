#include "common/crc.h"

uint16_t update_crc(uint8_t byte, uint16_t crc) {
  for (int bit = 7; bit >= 0; bit--) {
    // All ones when the bit shifted out is set: no branch to mispredict.
    uint16_t carry = static_cast<uint16_t>(-(crc >> 15));
    crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
    crc ^= carry & 0x1021;
  }
  return crc;
}
