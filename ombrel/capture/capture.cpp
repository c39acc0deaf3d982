// Placeholder: the capture buffer.
#include "ombrel/capture/capture.h"

#include <cstdlib>

CaptureStore capture_store = {};

void shrink_program_memory() {}
void alloc_capture_store() {
  static uint8_t block[CAPTURE_AREA_SIZE + BOOK_AREA_SIZE];
  capture_store.block = block;
  capture_store.capture_area = block;
  capture_store.book_area = block + CAPTURE_AREA_SIZE;
}
int free_capture_store() { return 1; }
void toggle_capture() {}
bool capture_byte(uint8_t) { return true; }
void check_unsaved_capture() {}
void ask_save_name(char* buf) { buf[0] = 0; }
