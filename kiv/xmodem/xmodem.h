// XMODEM receiver and sender with batch pathnames.
#pragma once
#include <cstdint>

constexpr int XM_END = -10;
constexpr int XM_ERROR = -1;

struct XmodemState {
  uint8_t first_block;
  uint16_t block_errors;
  int16_t sector_count;
  uint8_t last_char;
};

extern XmodemState xmodem;

int receive_files(int count, char** names);
int fetch_pathname(uint8_t* buffer);
int receive_file(char* name);
int receive_block(uint8_t* buffer, int header_timeout, uint8_t reply);
void report_block_error(const char* format, int argument);
void cancel_transfer();

int send_files(int count, char** names);
int send_batch_entry(char* name);
int send_pathname(const char* name);
int send_file();
int send_block(const uint8_t* buffer, int number, int length);
