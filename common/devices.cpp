/*
 * Turns the program's device calls into calls through replaceable entry points, with status and
 * configuration requests told apart by function and sub-function codes. Apart from the pixel
 * entry, which starts as a do-nothing, the entries are called without a null check, so they must
 * be installed before first use. Pixels also go into plane memory kept here.
 */
#include "common/devices.h"

// The entry points start empty: the platform installs its devices, tests
// their scripted ones.
DeviceVectors device_vectors = {};
WaitEntry device_wait = nullptr;
PortInEntry port_in_entry = nullptr;
PortOutEntry port_out_entry = nullptr;
PixelEntry pixel_entry = [](int, int, int) {};  // no screen shows the pixels
uint8_t video_planes[3][VIDEO_PLANE_SIZE];
ReceiveRing receive_ring;
AuxBlockOutput aux_block_output;

int con_in() { return device_vectors.con_in(); }
int con_ready() { return device_vectors.con_status(2, 0, nullptr) & STATUS_READY; }
int modem_gone() { return device_vectors.aux_status(2, 0, nullptr) & STATUS_LINE_GONE; }

void modem_flush() { device_vectors.aux_status(3, 1, nullptr); }

void modem_expect(int count) {
  // Low byte first, and only 16 bits survive: 1029 goes as 5, 4.
  uint8_t data[2] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  device_vectors.aux_status(3, 2, data);
}

void modem_config(int index, uint8_t value) {
  AuxConfig config;
  // Reads the whole block first so that the other 15 bytes go back unchanged.
  device_vectors.aux_status(2, 1, config.bytes);
  config.bytes[index] = value;
  device_vectors.aux_status(3, 0, config.bytes);
}

void lst_out(uint8_t byte) { device_vectors.lst_out(byte); }
int lst_ready() { return device_vectors.lst_status(2, 0, nullptr) & PRINTER_READY; }
uint8_t port_in(uint8_t port) { return port_in_entry(port); }
void port_out(uint8_t port, uint8_t value) { port_out_entry(port, value); }

void send_break() {
  uint8_t command = port_in(PORT_COMMAND);
  port_out(PORT_COMMAND, command | 0x48);
  // The original spun 65,536 loop turns; a quarter second of line time.
  device_wait(250000L, 0);
  port_out(PORT_COMMAND, command & ~0x48);
}

void plot_pixel(int x, int y, int colour) {
  port_out(PORT_VIDEO, 0x78);
  if (x < 0 || x > 639 || y < 0 || y > 224) return;
  unsigned offset = (y / 9) * 2048 + (y % 9) * 128 + x / 8;
  uint8_t bit = 0x80 >> (x % 8);
  for (int plane = 0; plane < 3; plane++) {
    if (colour & (1 << plane))
      video_planes[plane][offset] |= bit;
    else
      video_planes[plane][offset] &= ~bit;
  }
  pixel_entry(x, y, colour);
}

void con_puts(const char* text) {
  while (*text) con_out(static_cast<uint8_t>(*text++));
}

#include <cstdarg>
#include <cstdio>

void con_printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so longer text is cut to the 1023 characters stored.
  if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
  for (int i = 0; i < n; i++) con_out(static_cast<uint8_t>(text[i]));
}
