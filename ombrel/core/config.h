// The settings record and the configuration table (F2).
#pragma once
#include <cstdint>

struct TermConfig {
  int16_t baud_index;    // 0 DEFAULT, 1..9 an entry of baud_names
  int16_t parity_index;  // 0 NONE, 1 ODD, 2 EVEN
  int16_t local_echo;
  int16_t chat;
  int16_t colour;
  char phone_book_name[60];  // "phone.bk " at start
  int16_t xmodem_crc;        // nonzero: XMODEM with CRC
};
extern TermConfig term_config;

constexpr int BAUD_COUNT = 10;
extern const char* const baud_names[BAUD_COUNT];

struct ParityEntry {
  char name[5];
  uint8_t mode;  // mode register 1 layout
};
constexpr int PARITY_COUNT = 3;
extern const ParityEntry parity_table[PARITY_COUNT];

// F2: one screen, one setting per key, until CR or "r".
void config_table();
