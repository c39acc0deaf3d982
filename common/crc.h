// XMODEM CRC-16 (polynomial 1021h, initial 0), bit-serial, augmented form.
#pragma once
#include <cstdint>

// Folds one byte into a running CRC. Send rule: fold the data, then two
// zero bytes, send high then low. Check rule: fold the data and the two
// received CRC bytes; the block is good when the result is 0.
uint16_t update_crc(uint8_t byte, uint16_t crc);
