// Device entry points: the only road from program code to the console,
// the modem (auxiliary device), the printer and the serial controller.
#pragma once
#include <cstddef>
#include <cstdint>

// Status-and-control entries take a function code and a sub-function:
//   (2,0) returns the status word; for the auxiliary device *data (if not
//         null) receives the count of queued received bytes (at most 255);
//   (2,1) copies the configuration block into data (AUX_CONFIG_SIZE bytes);
//   (3,0) sets the configuration from data;
//   (3,1) discards received input;
//   (3,2) for the auxiliary device: data[0] and data[1] (low, high) are the
//         count of received bytes the program expects next (modem_expect).
using OutputEntry = void (*)(uint8_t byte);
using InputEntry = int (*)();  // waits for a byte, returns 0-255
using StatusEntry = uint16_t (*)(uint8_t function, uint8_t sub, uint8_t* data);

struct DeviceVectors {
  OutputEntry aux_out;
  InputEntry aux_in;
  StatusEntry aux_status;
  OutputEntry con_out;
  InputEntry con_in;
  StatusEntry con_status;
  OutputEntry lst_out;
  StatusEntry lst_status;
};

// The platform installs its devices here; tests put scripted devices in.
extern DeviceVectors device_vectors;

// Counted time. Waits for the given wall-clock time (microseconds at
// --clock=1; the platform scales it), returning early when wake_on_input
// is WAKE_ANY and a received byte or a key is waiting, or WAKE_KEYS and a
// key is waiting (0: the whole time). Returns the (unscaled) microseconds
// that passed. Tests replace it.
// WAKE_HELD, added to WAKE_ANY, says the caller has stopped the sender
// with XOFF and waits only for the line to stay quiet: once the platform
// knows nothing more will arrive, the rest of the time passes at once.
constexpr int WAKE_ANY = 1;
constexpr int WAKE_KEYS = 2;
constexpr int WAKE_HELD = 4;
using WaitEntry = long (*)(long microseconds, int wake_on_input);

// Durations of counted time at --clock=1, in microseconds.
constexpr long TICK_US = 100000;  // one line_read tick
constexpr long PASS_US = 150;     // one idle pass of a polling loop
constexpr long NUL_US = 250;      // console output time of one NUL byte

extern WaitEntry device_wait;

// I/O ports: the serial controller (0xEC..0xEF) and the video control
// port (0xD8). Tests replace them.
using PortInEntry = uint8_t (*)(uint8_t port);
using PortOutEntry = void (*)(uint8_t port, uint8_t value);
extern PortInEntry port_in_entry;
extern PortOutEntry port_out_entry;

// The three video planes (blue C000h, red D000h, green E000h), 64 KiB each.
constexpr unsigned VIDEO_PLANE_SIZE = 65536;
extern uint8_t video_planes[3][VIDEO_PLANE_SIZE];
// Told of every pixel plot_pixel sets (colour nonzero) or clears, so the
// host terminal can show it; nothing until the platform installs its
// console's.
using PixelEntry = void (*)(int x, int y, int colour);
extern PixelEntry pixel_entry;

// Auxiliary configuration block: byte 4 rate code, byte 5, byte 6
// character format (serial controller mode register 1 layout).
constexpr int AUX_CONFIG_SIZE = 16;
constexpr int AUX_RATE = 4;
constexpr int AUX_FLAGS = 5;
constexpr int AUX_FORMAT = 6;
struct AuxConfig {
  uint8_t bytes[AUX_CONFIG_SIZE];
};

constexpr uint16_t STATUS_READY = 0x4000;  // a byte or key waits
constexpr uint16_t PRINTER_READY = 0x8000;
// In the auxiliary status word: the line is gone (the child ended, the
// peer closed the connection, the carrier of a device dropped, the device
// was unplugged) and nothing more will arrive once the queued bytes are
// taken, until a device waited for comes back.
constexpr uint16_t STATUS_LINE_GONE = 0x0800;

// Serial controller ports.
constexpr uint8_t PORT_DATA = 0xEC;
constexpr uint8_t PORT_STATUS = 0xED;
constexpr uint8_t PORT_MODE = 0xEE;
constexpr uint8_t PORT_COMMAND = 0xEF;
constexpr uint8_t PORT_VIDEO = 0xD8;

// The auxiliary device's receive queue, a ring the platform fills: the
// bytes waiting are data[i & mask] for head <= i < tail (counts of bytes
// ever taken and ever queued). modem_ready and modem_in take them here
// without a call through the vectors; scripted devices leave it empty.
struct ReceiveRing {
  uint8_t* data = nullptr;
  size_t mask = 0;
  size_t head = 0;
  size_t tail = 0;
};
extern ReceiveRing receive_ring;

inline void con_out(uint8_t byte) { device_vectors.con_out(byte); }
int con_in();     // waits for a key, 0-255
int con_ready();  // nonzero when a key waits
inline void modem_out(uint8_t byte) { device_vectors.aux_out(byte); }

// Block output for the auxiliary device: what modem_out would send a byte
// at a time, in one call. The platform sets it beside its aux_out; it is
// used only while that aux_out is installed, so scripted devices put over
// it still see every byte through their own entry.
using BlockOutputEntry = void (*)(const uint8_t* bytes, size_t count);
struct AuxBlockOutput {
  OutputEntry owner = nullptr;
  BlockOutputEntry write = nullptr;
};
extern AuxBlockOutput aux_block_output;

inline void modem_write(const uint8_t* bytes, size_t count) {
  if (aux_block_output.write && device_vectors.aux_out == aux_block_output.owner) {
    aux_block_output.write(bytes, count);
    return;
  }
  for (size_t i = 0; i < count; i++) modem_out(bytes[i]);
}

// Nonzero when a byte the platform has already taken from the line waits;
// unlike modem_ready, this does not look at the line itself.
inline int modem_queued() { return receive_ring.head != receive_ring.tail; }

// Waits for a byte, 0-255.
inline int modem_in() {
  if (modem_queued()) return receive_ring.data[receive_ring.head++ & receive_ring.mask];
  return device_vectors.aux_in();
}

// Nonzero when a received byte waits.
inline int modem_ready() {
  if (modem_queued()) return STATUS_READY;
  return device_vectors.aux_status(2, 0, nullptr) & STATUS_READY;
}

// Count of queued received bytes, at most 255 (the status call's count
// byte); read from the queue directly while bytes wait.
inline int modem_pending() {
  size_t queued = receive_ring.tail - receive_ring.head;
  if (queued) return queued > 255 ? 255 : static_cast<int>(queued);
  uint8_t count = 0;
  device_vectors.aux_status(2, 0, &count);
  return count;
}
void modem_flush();  // queued received bytes are gone
int modem_gone();    // nonzero when the line is gone
// The reader needs count more received bytes before it can act on any
// (the rest of a block): waits may then take them in fewer wake-ups,
// keys still end them at once. Each byte taken counts one off; 0 ends it.
void modem_expect(int count);
void modem_config(int index, uint8_t value);  // change one AuxConfig byte
void lst_out(uint8_t byte);
int lst_ready();  // nonzero when the printer is ready
uint8_t port_in(uint8_t port);
void port_out(uint8_t port, uint8_t value);
void send_break();  // holds a break on the line for a moment
void plot_pixel(int x, int y, int colour);

// Writes a NUL-terminated text with con_out.
void con_puts(const char* text);
// Formats like printf and writes the text with con_out.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
