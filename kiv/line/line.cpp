// kiv's serial line: the timed read and the serial controller's bit rate.
#include "kiv/line/line.h"

#include "common/devices.h"
#include "platform/line_rates.h"

SerialPorts serial_ports = {PORT_DATA, PORT_STATUS};
uint8_t line_cancelled;
uint16_t line_rate;

namespace {

constexpr uint8_t COMMAND_OFF = 0x32;      // transmitter and receiver off, DTR, RTS, error reset
constexpr uint8_t COMMAND_ON = 0x37;       // transmitter and receiver on, DTR, RTS, error reset
constexpr uint8_t COMMAND_DTR_OFF = 0x39;  // transmitter on, DTR off, break, error reset, RTS
constexpr uint8_t CLOCKS_INTERNAL = 0x30;  // mode register 2: internal transmit and receive clocks

uint8_t mode_port() { return static_cast<uint8_t>(serial_ports.data + 2); }
uint8_t command_port() { return static_cast<uint8_t>(serial_ports.data + 3); }

// A key ends the wait of line_read: read and dropped, a ^X noted.
int drop_key() {
  if ((con_in() & 0x7F) == 0x18) line_cancelled = 1;
  return LINE_TIMEOUT;
}

// One tick: TICK_US of counted time, cut short by a byte or a key.
// Returns the byte, LINE_TIMEOUT for a key (dropped) or a line gone, or
// -1 when the tick ran out.
int wait_tick() {
  long left = TICK_US;
  while (left > 0) {
    long passed = device_wait(left, 1);
    if (modem_ready()) return modem_in();
    if (con_ready()) return drop_key();
    if (modem_gone()) return LINE_TIMEOUT;
    left -= passed > 0 ? passed : 1;
  }
  return -1;
}

}  // namespace

int line_wait(int16_t ticks) {
  int count = ticks;
  for (;;) {
    if (--count < 0) return LINE_TIMEOUT;
    if (modem_ready() || modem_ready()) return modem_in();
    if (con_ready()) return drop_key();
    if (modem_ready()) return modem_in();
    if (modem_gone()) return LINE_TIMEOUT;
    int got = wait_tick();
    if (got != -1) return got;
  }
}

int transfer_stopped() {
  int stop = line_cancelled;
  line_cancelled = 0;
  if (con_ready() && (con_in() & 0x7F) == 0x18) stop = 1;
  if (line_gone()) stop = 1;
  return stop;
}

void line_purge() { modem_flush(); }

int set_line_rate(unsigned rate) {
  int code = line_rate_code(rate);
  if (code < 0 || code >= RATE_CODE_38400) return -1;
  uint8_t mode1 = 0x4E;                        // 8 data bits, no parity, 1 stop bit, x16
  if (rate == 45 || rate == 50) mode1 = 0x8E;  // 1.5 stop bits
  if (rate == 110) mode1 = 0xCE;               // 2 stop bits
  port_out(command_port(), COMMAND_OFF);
  port_in(command_port());  // points the mode register at mode register 1
  port_out(mode_port(), mode1);
  port_out(mode_port(), static_cast<uint8_t>(CLOCKS_INTERNAL | code));
  port_out(command_port(), COMMAND_ON);
  line_rate = static_cast<uint16_t>(rate);
  return 0;
}

void read_line_rate() {
  port_in(serial_ports.data);
  port_in(serial_ports.status);
  port_in(mode_port());
  uint8_t mode2 = port_in(mode_port());
  line_rate = LINE_RATES[mode2 & 0x0F];
}

void drop_dtr() { port_out(command_port(), COMMAND_DTR_OFF); }

void hang_up() {
  drop_dtr();
  nul_pause(100);
  // 38400 can be read but not set: raise DTR again at the rate it has.
  if (set_line_rate(line_rate) < 0) port_out(command_port(), COMMAND_ON);
}

void nul_pause(int units) {
  long count = static_cast<long>(units) * 60 - 1;
  for (long i = 0; i < count; i++) con_out(0);
}
