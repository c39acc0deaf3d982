// The capture ring and its writing to the capture file.
#include "kiv/terminal/capture.h"

#include <algorithm>

#include "common/devices.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/terminal.h"
#include "kiv/terminal/upload.h"
#include "platform/dos.h"

CaptureBuffer capture;
uint8_t capture_in_slot;

namespace {

// Bytes kept after buf_end for the directory commands' name list.
constexpr unsigned NAME_LIST_SIZE = CAPTURE_AREA_SIZE - CAPTURE_RING_SIZE;

// Translated text waiting to be written, and where its source began, so
// that a failed write leaves the unwritten text in the ring. Large enough
// that a dump of a full ring takes a few writes, not one per sector.
struct DumpChunk {
  uint8_t bytes[16384];
  int count;
  uint8_t* source_start;
  uint8_t capture_on_at_start;
};

// Bytes that may be stored before write_pos reaches a reader at pos.
uint16_t room_before(const uint8_t* pos) {
  long size = capture.buf_end - capture.buf_start;
  return static_cast<uint16_t>((pos - capture.write_pos - 1 + size) % size);
}

// capacity - 1, or less while the screen or the printer still has to take
// text that more received bytes would overwrite.
uint16_t room_left() {
  uint16_t room = static_cast<uint16_t>(capture.capacity - 1);
  if (capture.display_pos != capture.write_pos) room = std::min(room, room_before(capture.display_pos));
  if (options.lineprinter && capture.print_pos != capture.write_pos)
    room = std::min(room, room_before(capture.print_pos));
  return room;
}

void start_chunk(DumpChunk& chunk) {
  chunk.count = 0;
  chunk.source_start = capture.disk_pos;
  chunk.capture_on_at_start = options.capture_on;
}

// Writes the chunk; on failure rewinds disk_pos to its start and closes
// the file with "\nDisk Full". 0 or -1.
int flush_chunk(DumpChunk& chunk) {
  if (chunk.count > 0 && write_receive_bytes(chunk.bytes, chunk.count) < 0) {
    capture.disk_pos = chunk.source_start;
    options.capture_on = chunk.capture_on_at_start;
    con_puts("\nDisk Full");
    close_receive_file(0);
    return -1;
  }
  start_chunk(chunk);
  return 0;
}

}  // namespace

int allocate_capture() {
  if (!capture.area) {
    void* block = dos_alloc((CAPTURE_AREA_SIZE + 15) / 16);
    if (!block) return -1;
    capture.area = static_cast<uint8_t*>(block);
  }
  capture.area_size = CAPTURE_AREA_SIZE;
  capture.buf_start = capture.area;
  capture.buf_end = capture.area + CAPTURE_RING_SIZE;
  reset_capture();
  return 0;
}

void reset_capture() {
  capture.capacity = static_cast<uint16_t>(capture.buf_end - capture.buf_start - 1);
  capture.free_count = capture.capacity;
  capture.write_pos = capture.buf_start;
  capture.display_pos = capture.buf_start;
  capture.disk_pos = capture.buf_start;
  capture.print_pos = capture.buf_start;
  capture.page_pos = capture.buf_start;
  capture.wrapped = 0;
  term.mark = nullptr;
  term.xoff_sent = 0;
  transmit_text.next = nullptr;
  transmit_text.end = nullptr;
}

uint8_t* ring_next(uint8_t* pos) {
  pos++;
  return pos >= capture.buf_end ? capture.buf_start : pos;
}

uint8_t* oldest_byte() {
  if (!capture.wrapped) return capture.buf_start;
  return ring_next(capture.write_pos);
}

void rewind_capture() {
  uint8_t* oldest = oldest_byte();
  capture.display_pos = oldest;
  capture.disk_pos = oldest;
  capture.print_pos = oldest;
}

int open_capture(char* name) {
  if (transfer_files.receive_open) {
    dump_capture();
    close_receive_file(1);
  }
  if (open_receive_file(name) < 0) return -1;
  capture_in_slot = 1;
  if (capture.wrapped)
    capture.disk_pos = oldest_byte();
  else if (capture.disk_pos < capture.buf_start || capture.disk_pos >= capture.buf_end)
    capture.disk_pos = capture.buf_start;
  return 0;
}

int dump_capture() {
  capture.free_count = room_left();
  if (!transfer_files.receive_open) return 0;
  DumpChunk chunk;
  start_chunk(chunk);
  while (capture.disk_pos != capture.write_pos) {
    uint8_t byte = *capture.disk_pos;
    capture.disk_pos = ring_next(capture.disk_pos);
    if (options.transparent) {
      chunk.bytes[chunk.count++] = byte;
    } else {
      byte &= 0x7F;
      switch (byte) {
        case 0x00:
        case '\r':
          break;
        case '\n':
          if (options.capture_on) {
            chunk.bytes[chunk.count++] = '\r';
            chunk.bytes[chunk.count++] = '\n';
          }
          break;
        case 0x1A:
          if (options.eof_on_ctrl_z) {
            if (flush_chunk(chunk) < 0) return -1;
            close_receive_file(1);
            return 0;
          }
          break;
        case 0x12:
        case 0x14:
          if (options.squelch_mode) {
            options.capture_on = byte == 0x12 ? 1 : 0;
            break;
          }
          [[fallthrough]];
        default:
          if (options.capture_on) chunk.bytes[chunk.count++] = byte;
          break;
      }
    }
    if (chunk.count >= static_cast<int>(sizeof chunk.bytes) - 1 && flush_chunk(chunk) < 0) return -1;
  }
  return flush_chunk(chunk);
}

int reset_capture_size(unsigned size) {
  // A dump leaves capacity - 1 bytes of room, which must not be 0; the
  // name list must stay inside the area set aside.
  if (capture.area_size < NAME_LIST_SIZE || size < 3 || size > capture.area_size - NAME_LIST_SIZE) return -1;
  capture.buf_end = capture.buf_start + size;
  reset_capture();
  return 0;
}

void save_files_at_exit() {
  if (transfer_files.receive_open && capture_in_slot) dump_capture();
  close_receive_file(1);
  close_transmit_file();
}
