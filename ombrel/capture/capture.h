// The capture buffer: recording, the spill to "ombcapt.tmp", the save.
#pragma once
#include <cstdint>

constexpr int CAPTURE_AREA_SIZE = 32768;
constexpr int BOOK_AREA_SIZE = 5376;
constexpr unsigned CAPTURE_STORE_PARAGRAPHS = 0x950;  // 38144 bytes

struct CaptureStore {
  uint8_t* block;            // the DOS memory block, kept for releasing it
  uint8_t* capture_area;     // CAPTURE_AREA_SIZE bytes at the block's start
  uint8_t* book_area;        // BOOK_AREA_SIZE bytes right after it
  int16_t capture_on;
  uint16_t capture_count;
  uint16_t capture_kilobytes;
  int spill_file;            // handle of "ombcapt.tmp"; 0 when none is open
};
extern CaptureStore capture_store;

void shrink_program_memory();   // ends the program on failure
void alloc_capture_store();     // ends the program on failure
int free_capture_store();       // 1 on success, 0 on failure
void toggle_capture();          // F4
// Records one received byte; false when a failed spill ends the pass.
bool capture_byte(uint8_t b);
// Save-or-clear dialogue before the capture memory is reused.
void check_unsaved_capture();
// The save-name prompt into buf (30 bytes).
void ask_save_name(char* buf);
