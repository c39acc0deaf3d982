// The capture buffer: recording, the spill to "ombcapt.tmp", the save.
// The memory block also holds book_area (the phone book text or the file
// manager's directory table); upload, block download and XMODEM use
// capture_area as their file buffer once check_unsaved_capture returned 0.
#pragma once
#include <cstdint>

constexpr int CAPTURE_AREA_SIZE = 32768;
constexpr int BOOK_AREA_SIZE = 5376;
constexpr unsigned CAPTURE_STORE_PARAGRAPHS = 0x950;  // 38144 bytes

struct CaptureStore {
  uint8_t* block;         // the DOS memory block, kept for releasing it
  uint8_t* capture_area;  // CAPTURE_AREA_SIZE bytes at the block's start
  uint8_t* book_area;     // BOOK_AREA_SIZE bytes right after it
  int16_t capture_on;
  uint16_t capture_count;
  uint16_t capture_kilobytes;
  int spill_file;  // handle of "ombcapt.tmp"; 0 when none is open
};
extern CaptureStore capture_store;

// The temporary file in the current directory.
extern const char SPILL_NAME[];

void shrink_program_memory();  // ends the program on failure
void alloc_capture_store();    // ends the program on failure
int free_capture_store();      // 1 on success, 0 on failure
void toggle_capture();         // F4
// Records one received byte; false when a failed spill ends the pass.
bool capture_byte(uint8_t b);
// Save-or-clear dialogue before the capture memory is reused. Returns 0
// when capture_area is free to reuse (saved, cleared, or left whole in
// "ombcapt.tmp"), -1 when the text could not reach the disk and the user
// chose to keep it in memory: the caller must then not reuse the area.
int check_unsaved_capture();
// The save-name prompt into buf (30 bytes): 0, or -1 when the input has
// ended (no key can come; buf is empty then).
int ask_save_name(char* buf);
// For a forced exit: what the area holds is appended to the open spill
// file (or written to a new "ombcapt.tmp") and the file is closed.
void capture_forced_save();
