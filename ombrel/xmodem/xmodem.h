// XMODEM receive (F6) and send (F7): 128-byte blocks, checksum or CRC,
// one file at a time, through the first 16128 bytes of the capture area.
#pragma once
#include <cstdint>

constexpr int XMODEM_TIMEOUT = -40;      // xmodem_read: nothing arrived
constexpr int XMODEM_UNIT_POLLS = 2500;  // modem status polls in one unit of xmodem_read
constexpr int XMODEM_BLOCK = 128;
constexpr int XMODEM_CHUNK = 16128;   // 126 blocks: the disk buffer, read and written whole
constexpr int XMODEM_NAME_SIZE = 60;  // the name fields: 59 characters and a NUL

// What xmodem_receive_block returns.
enum BlockResult {
  BLOCK_GOOD = -5,
  BLOCK_BAD = -10,
  BLOCK_END = -20,        // EOT: the buffer was written and the EOT acknowledged
  BLOCK_CANCELLED = -30,  // CAN from the sender
  BLOCK_FATAL = -50,      // the message has been shown; the receive ends
};

struct XmodemReceiver {
  int file;              // handle of the file received into; -1 when closed
  uint16_t xmodem_fill;  // bytes held in the disk buffer
  uint32_t block_count;  // the block expected next, from 1
  uint16_t errors;       // consecutive bad blocks
};
extern XmodemReceiver xmodem_receiver;

struct XmodemSender {
  int file;               // handle of the file sent; -1 when closed
  int16_t checksum_mode;  // on until the receiver asks for CRC
  uint32_t block_count;   // 0 before synchronisation, then the block being sent
  uint16_t errors;        // failed attempts in a row (synchronising counts too)
  int got;                // bytes of the file in the buffer for this chunk
  int position;           // offset of the next block in the buffer
};
extern XmodemSender xmodem_sender;

// F6: asks for a name and receives one file, appended to an existing one.
// Every ending is shown with one line; an ending other than EOT keeps
// the blocks received (those still buffered are written) and closes the file.
void xmodem_receive_command();
// F7: asks for a name and sends that file; every ending closes it.
void xmodem_send_command();
// The next byte from the modem, or XMODEM_TIMEOUT when none arrives within
// units x XMODEM_UNIT_POLLS polls (at once once the line is gone for good).
int xmodem_read(int units);
// Receives one block numbered expected (0..255); a BlockResult.
int xmodem_receive_block(int expected);
// Writes the xmodem_fill buffered bytes to the file: 1, or 0 after
// "No Disk Space" (the file is closed then).
int xmodem_write_buffer();
// At a forced end (a signal, the terminal gone): a receive keeps what
// arrived, buffered blocks included; a send's file is closed.
void xmodem_forced_save();
