// kiv's serial line: timed read, send, purge, bit rate, hang-up.
#pragma once
#include <cstdint>

#include "common/devices.h"

constexpr int LINE_TIMEOUT = -2;

struct SerialPorts {
  uint8_t data;    // 0xEC
  uint8_t status;  // 0xED; mode register = data + 2, command = data + 3
};
extern SerialPorts serial_ports;
extern uint16_t line_rate;

// A byte 0-255, or LINE_TIMEOUT when the ticks run out or a key is
// pressed (the key is read and dropped; a ^X sets line_cancelled). A tick
// is TICK_US of counted time; a byte that already waits costs none. On a
// line gone for good, LINE_TIMEOUT at once when no byte is left.
int line_wait(int16_t ticks);  // the same, for when no byte waits yet
inline int line_read(int16_t ticks) {
  if (modem_ready()) return modem_in();
  return line_wait(ticks);
}
extern uint8_t line_cancelled;
// 1 when a transfer is to stop: ^X typed (waiting now, or dropped by
// line_read since the last call) or the line gone with nothing left to
// read. Another waiting key is read and dropped. Clears line_cancelled.
int transfer_stopped();
// Nonzero when the line is gone for good and no received byte is left.
inline int line_gone() { return !modem_ready() && modem_gone(); }
inline void line_send(uint8_t byte) { modem_out(byte); }
void line_purge();
// 0, or -1 when the rate is not one of the fifteen settable rates (then
// nothing is written).
int set_line_rate(unsigned rate);
void read_line_rate();
// DTR off (and a break) until the next set_line_rate.
void drop_dtr();
// drop_dtr, a pause of 100 units, then the current rate again.
void hang_up();
// n units: n * 60 - 1 NUL bytes to the console; the console's output
// time is the clock (one NUL stands for NUL_US microseconds, so a unit
// is 15 ms at --clock=1). Nothing for n <= 0.
void nul_pause(int units);
