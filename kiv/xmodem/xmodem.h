// XMODEM receiver and sender with batch pathnames.
#pragma once
#include <cstdint>

#include "common/ascii.h"

constexpr int XM_END = -10;
constexpr int XM_ERROR = -1;

// Protocol characters.
constexpr uint8_t XM_SOH = SOH;
constexpr uint8_t XM_STX = STX;
constexpr uint8_t XM_EOT = EOT;
constexpr uint8_t XM_ACK = ACK;
constexpr uint8_t XM_NAK = NAK;
constexpr uint8_t XM_CAN = CAN;
constexpr uint8_t XM_C = 0x43;

struct XmodemState {
  uint8_t first_block;
  uint16_t block_errors;
  int16_t sector_count;
  uint8_t last_char;
};

extern XmodemState xmodem;

// The sector count as shown: -1 while a pathname block is handled, else
// counted on 16 bits unsigned, so files over 4 MB do not show negative.
int sectors_shown();

// Receiver. Each returns 0 / -1 unless stated.
int receive_files(int count, char** names);  // -1 after an abort (CANs sent, file closed with ^Z)
int fetch_pathname(uint8_t* buffer);         // block 0 into buffer and ACKed, or -1
// 0 when EOT ended the file. length: what the sender gave in the
// pathname block (the file is cut to it), or XM_LENGTH_UNKNOWN (every
// block is kept whole, its padding too).
constexpr long long XM_LENGTH_UNKNOWN = -1;
int receive_file(char* name, long long length);
// Block number 0-255 of a good block, XM_END at EOT, XM_ERROR on a
// cancel, ^X, or when five attempts failed (ten CANs then sent).
int receive_block(uint8_t* buffer, int header_timeout, uint8_t reply);
// "Sector %3d error %d: " and then the message.
void report_block_error(const char* format, int argument);
void cancel_transfer();  // ten CANs
// Writes the blocks a download has accepted and still holds to its file
// (a forced end is about to close it). -1 when the disk refused them.
int keep_received_blocks();

// The local file name for a received batch pathname block: the last
// component of the name (after the last '/', '\' or ':'), copied into
// name. -1 (name then holds the offending text, made printable) for an
// empty name, one starting with a dot, a name holding wildcards or control characters,
// or one longer than the host can hold.
constexpr int BATCH_NAME_MAX = 255;
// The file length a pathname block gives: the decimal number that starts
// the text after the name's NUL, ended by a blank or a NUL; else
// XM_LENGTH_UNKNOWN.
long long announced_length(const uint8_t* block, int length);
int batch_file_name(const uint8_t* block, int length, char* name, int size);

// Sender. Each returns 0 / -1. A batch whose files were all acknowledged
// returns 0 also when its end-of-batch block is not ("Every file
// acknowledged; the end of the batch was not").
int send_files(int count, char** names);
int send_batch_entry(char* name);  // 0 also when the file could not be opened
int send_pathname(const char* name);
int send_file();  // the file open in the transmit slot
int send_block(const uint8_t* buffer, int number, int length);
