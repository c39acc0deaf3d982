// Serial device bit rates (line_speed.cpp, which cannot see <termios.h>).
#pragma once

namespace line {

// 0, or -1 when the device did not take the rate.
int serial_set_speed(int fd, unsigned rate);
// 0 when it cannot be read.
unsigned serial_get_speed(int fd);

}  // namespace line
