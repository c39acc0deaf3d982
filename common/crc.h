// XMODEM CRC-16 (polynomial 1021h, initial 0), bit-serial, augmented form.
#pragma once
#include <cstdint>

// Folds one byte into a running CRC. Send rule: fold the data, then two
// zero bytes, send high then low. Check rule: fold the data and the two
// received CRC bytes; the block is good when the result is 0.
inline uint16_t update_crc(uint8_t byte, uint16_t crc) {
  for (int bit = 7; bit >= 0; bit--) {
    // All ones when the bit shifted out is set: no branch to mispredict.
    uint16_t carry = static_cast<uint16_t>(-(crc >> 15));
    crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
    crc ^= carry & 0x1021;
  }
  return crc;
}
