// The serial controller's bit rates by the rate code of mode register 2
// (the low four bits), and the codes programs name.
#pragma once
#include <cstdint>

constexpr int LINE_RATE_CODES = 16;
constexpr uint16_t LINE_RATES[LINE_RATE_CODES] = {45,   50,   75,   110,  134,  150,  300,   600,
                                                  1200, 1800, 2000, 2400, 4800, 9600, 19200, 38400};
constexpr int RATE_CODE_300 = 6;
constexpr int RATE_CODE_9600 = 13;   // the rate a line starts at
constexpr int RATE_CODE_38400 = 15;  // can be read, not set: codes below it are settable

// The rate code of a rate in the table, -1 for none.
constexpr int line_rate_code(unsigned rate) {
  for (int code = 0; code < LINE_RATE_CODES; code++)
    if (LINE_RATES[code] == rate) return code;
  return -1;
}
