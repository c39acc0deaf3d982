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

}  // namespace
