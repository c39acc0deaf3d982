// The capture ring and its writing to the capture file.
#pragma once
#include <cstdint>

constexpr unsigned CAPTURE_AREA_SIZE = 33803;
constexpr unsigned CAPTURE_RING_SIZE = 31747;

struct CaptureBuffer {
  uint8_t* area;  // the block set aside at start-up
  unsigned area_size;
  uint8_t* buf_start;
  uint8_t* buf_end;  // exclusive; the name-list area follows
  uint8_t* write_pos;
  uint8_t* display_pos;
  uint8_t* disk_pos;
  uint8_t* print_pos;
  uint8_t* page_pos;
  uint16_t free_count;
  uint16_t capacity;
  uint8_t wrapped;
};

extern CaptureBuffer capture;

int allocate_capture();        // start-up: 0, or -1 when memory is short (a second call reuses the area)
void reset_capture();          // kill
void rewind_capture();         // rew
int open_capture(char* name);  // t name
// Writes the ring from disk_pos to the receive file; restores free_count
// even with no file open (to capacity - 1, or to the room before a screen
// or printer position still behind). 0, or -1 when the disk is full ("\nDisk Full",
// the file closed without ^Z, the unwritten text left in the ring).
int dump_capture();
// The command reset with a size: moves buf_end and empties the ring; 0,
// or -1 when the size is below 3 or leaves no room for the name list.
int reset_capture_size(unsigned size);
uint8_t* oldest_byte();
// The ring position after pos: buf_start follows the last byte before buf_end.
uint8_t* ring_next(uint8_t* pos);
// Set while the receive slot holds the file open_capture opened; a
// download's file is no capture file.
extern uint8_t capture_in_slot;
// For a forced exit: the ring written out to an open capture file and
// both files closed with ^Z, as x does; a download's file is closed with
// ^Z and gets nothing of the ring.
void save_files_at_exit();
