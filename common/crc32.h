// CRC-32, the common reflected one (polynomial EDB88320h), table driven.
// Start with CRC32_START, fold the bytes, send or compare the complement
// (crc32_final); "123456789" gives CBF43926h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t CRC32_START = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

inline uint32_t update_crc32(uint8_t byte, uint32_t crc) { return crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

inline uint32_t update_crc32(const uint8_t* bytes, size_t count, uint32_t crc) {
  for (size_t i = 0; i < count; i++) crc = crc32_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

inline uint32_t crc32_final(uint32_t crc) { return ~crc; }
