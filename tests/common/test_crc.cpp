/*
 * Checks update_crc, which takes one byte and the running CRC, from both ends of a transfer. The
 * sender's CRC comes from the data followed by two zero bytes; the receiver feeds the data and
 * then the sent CRC, and a good block leaves 0. The tests tie the two rules together and show that
 * damage leaves something else.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/crc.h"

namespace {

uint16_t send_crc(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) crc = update_crc(c, crc);
  crc = update_crc(0, crc);
  return update_crc(0, crc);
}

uint16_t check_crc(const std::string& data, uint16_t sent) {
  uint16_t crc = 0;
  for (unsigned char c : data) crc = update_crc(c, crc);
  // High byte first; the other order would not bring a good block to 0.
  crc = update_crc(sent >> 8, crc);
  return update_crc(sent & 0xFF, crc);
}

TEST(Crc, CheckValues) {
  struct Case {
    std::string data;
    uint16_t crc;
  } cases[] = {{"123456789", 0x31C3}, {"abc", 0x9DD6}, {"", 0x0000}};
  for (auto& c : cases) EXPECT_EQ(send_crc(c.data), c.crc) << c.data;
}

TEST(Crc, ReceiveRuleGivesZeroForAGoodBlock) {
  std::string block(128, '\x1A');
  EXPECT_EQ(check_crc(block, send_crc(block)), 0);
}

TEST(Crc, AnySingleBitFlipIsCaught) {
  std::string block;
  for (int i = 0; i < 128; i++) block.push_back(static_cast<char>(i * 7));
  uint16_t crc = send_crc(block);
  for (size_t i = 0; i < block.size(); i++)
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = block;
      bad[i] ^= static_cast<char>(1 << bit);
      EXPECT_NE(check_crc(bad, crc), 0) << i << ":" << bit;
    }
  // Damage to the sent CRC itself must show too.
  for (int bit = 0; bit < 16; bit++) EXPECT_NE(check_crc(block, crc ^ (1 << bit)), 0);
}

TEST(Crc, ZeroBytesArePartOfTheSendRule) {
  uint16_t crc = 0;
  for (unsigned char c : std::string("abc")) crc = update_crc(c, crc);
  EXPECT_NE(crc, 0x9DD6);
}

}  // namespace
