#include <gtest/gtest.h>

#include <cstring>

#include "common/devices.h"
#include "tests/support/scripted.h"

namespace {

TEST(PlotPixel, CornersAndOutOfRangePoints) {
  install_scripted();
  memset(video_planes, 0, sizeof video_planes);
  plot_pixel(640, 0, 7);
  plot_pixel(0, 225, 7);
  plot_pixel(-1, 0, 7);
  for (auto& plane : video_planes)
    for (unsigned i = 0; i < VIDEO_PLANE_SIZE; i++) ASSERT_EQ(plane[i], 0) << i;
  plot_pixel(639, 224, 7);
  for (auto& plane : video_planes) EXPECT_EQ(plane[50255], 0x01);
  plot_pixel(0, 0, 5);  // blue and green, not red
  EXPECT_EQ(video_planes[0][0], 0x80);
  EXPECT_EQ(video_planes[1][0], 0x00);
  EXPECT_EQ(video_planes[2][0], 0x80);
  plot_pixel(0, 0, 2);  // a clear colour bit clears the pixel in that plane
  EXPECT_EQ(video_planes[0][0], 0x00);
  EXPECT_EQ(video_planes[1][0], 0x80);
  EXPECT_EQ(scripted().ports.back(), std::make_pair(PORT_VIDEO, uint8_t{0x78}));
  uninstall_scripted();
}

TEST(ModemConfig, ChangesOneByteAndKeepsTheRest) {
  Scripted& s = install_scripted();
  for (int i = 0; i < AUX_CONFIG_SIZE; i++) s.config[i] = static_cast<uint8_t>(0xA0 + i);
  modem_config(AUX_RATE, 12);
  for (int i = 0; i < AUX_CONFIG_SIZE; i++) EXPECT_EQ(s.config[i], i == AUX_RATE ? 12 : 0xA0 + i) << i;
  uninstall_scripted();
}

TEST(SendBreak, ForcesTheBreakBitsThenClearsThem) {
  Scripted& s = install_scripted();
  s.on_port_in = [](uint8_t port) -> uint8_t { return port == PORT_COMMAND ? 0x37 : 0; };
  send_break();
  ASSERT_EQ(s.ports.size(), 2u);
  EXPECT_EQ(s.ports[0], std::make_pair(PORT_COMMAND, uint8_t{0x7F}));
  EXPECT_EQ(s.ports[1], std::make_pair(PORT_COMMAND, uint8_t{0x37}));
  EXPECT_GT(s.waited_us, 0);
  uninstall_scripted();
}

TEST(ModemStatus, CountByteAndReadyBit) {
  Scripted& s = install_scripted();
  EXPECT_EQ(modem_ready(), 0);
  EXPECT_EQ(modem_pending(), 0);
  s.remote = std::string(300, 'x');
  EXPECT_NE(modem_ready(), 0);
  EXPECT_EQ(modem_pending(), 255);  // the count is one byte
  modem_flush();
  EXPECT_EQ(modem_pending(), 0);
  uninstall_scripted();
}

// A block write goes to the block entry only while the aux_out it was set
// beside is installed; under any other aux_out every byte goes through it.
std::string block_written;
int block_calls = 0;
void record_block(const uint8_t* bytes, size_t count) {
  block_written.append(reinterpret_cast<const char*>(bytes), count);
  block_calls++;
}
void other_aux_out(uint8_t) {}

TEST(ModemWrite, BlockEntryOnlyBesideItsOwnOutput) {
  const AuxBlockOutput saved = aux_block_output;
  const uint8_t bytes[] = {0x18, 0x00, 0xFF, 'a', 0x11};
  const std::string expected(reinterpret_cast<const char*>(bytes), sizeof bytes);
  struct Case {
    const char* label;
    bool own_output;  // the entry was set beside the installed aux_out
    BlockOutputEntry write;
    bool used;  // the block entry takes the bytes
  };
  const Case cases[] = {{"owned", true, record_block, true},
                        {"other output", false, record_block, false},
                        {"no block entry", true, nullptr, false}};
  for (const Case& c : cases) {
    Scripted& s = install_scripted();
    block_written.clear();
    block_calls = 0;
    aux_block_output = {c.own_output ? device_vectors.aux_out : other_aux_out, c.write};
    modem_write(bytes, sizeof bytes);
    EXPECT_EQ(block_written, c.used ? expected : "") << c.label;
    EXPECT_EQ(block_calls, c.used ? 1 : 0) << c.label;  // the block in one call
    EXPECT_EQ(s.sent, c.used ? "" : expected) << c.label;
    uninstall_scripted();
  }
  aux_block_output = saved;
}

}  // namespace
