// The capture buffer: recording with the fill indicator, the spill to
// "ombcapt.tmp" behind XOFF, and the save-or-clear dialogue.
//
// shrink_program_memory and alloc_capture_store end the program on
// failure; free_capture_store returns 1 or 0; capture_byte returns false
// after a failed spill; check_unsaved_capture returns 0, or -1 when the
// text stays in memory; ask_save_name returns 0, or -1 at the end of input.
#include "ombrel/capture/capture.h"

#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

CaptureStore capture_store = {};
const char SPILL_NAME[] = "ombcapt.tmp";

namespace {

constexpr int INDICATOR_STEP = 2048;  // bytes between fill indicators
constexpr int SPILL_ABOVE = 30000;    // first multiple of 2048 above: 30720
constexpr int AREA_LIMIT = 32157;     // bytes the area takes while the remote stops
constexpr int SPILL_POLLS = 1999;     // polls that give the remote time to stop
constexpr int NAME_SIZE = 30;
// The program's own block: what DOS 4Ah is asked to keep. Memory is flat
// here, so the figure only has to be a sane size.
constexpr unsigned PROGRAM_PARAGRAPHS = 0x1000;

void empty_store() {
  capture_store.capture_kilobytes = 0;
  capture_store.spill_file = 0;
  capture_store.capture_count = 0;
  capture_store.capture_on = 0;
}

void show_indicator() {
  con_puts("\ej\eY7l");
  con_printf("\ep%2dk\eq", capture_store.capture_kilobytes);
  con_puts("\ek");
}

// Appends the area to the spill file (opened first if it is not open).
// Returns the bytes that reached the file, or -1 when it cannot be made.
int write_area() {
  CaptureStore& c = capture_store;
  if (c.spill_file == 0) {
    // Text an earlier session or a given-up save left there is kept: the
    // new text goes behind it.
    int handle = open_for_append(SPILL_NAME);
    if (handle < 0) return -1;
    c.spill_file = handle;
  }
  if (c.capture_count == 0) return 0;
  int written = dos_write(c.spill_file, c.capture_area, c.capture_count);
  return written < 0 ? 0 : written;
}

// After a write that took written of the bytes held (-1: no file): what
// did not reach the disk moves to the area's start and stays there.
void keep_unwritten(int written) {
  CaptureStore& c = capture_store;
  if (written <= 0) return;
  memmove(c.capture_area, c.capture_area + written, c.capture_count - written);
  c.capture_count = static_cast<uint16_t>(c.capture_count - written);
}

// XOFF, the bytes still coming while the remote stops, the disk, XON. A
// full disk closes the capture buffer; what did not fit stays in memory
// for the save dialogue.
bool spill() {
  CaptureStore& c = capture_store;
  modem_out(XOFF);
  for (int i = 0; i < SPILL_POLLS; i++) {
    if (modem_pending() <= 0) continue;
    // A full area leaves the rest in the receive queue, which keeps it:
    // nothing is lost, the terminal loop takes it after XON.
    if (c.capture_count >= AREA_LIMIT) break;
    uint8_t b = static_cast<uint8_t>(modem_in() & 0x7F);
    c.capture_area[c.capture_count++] = b;
    con_out(b);
  }
  int held = c.capture_count;
  int written = write_area();
  if (written != held) {
    message("\nNo  Disk  Space  \a\n");
    message("Capture Buffer Closed: what did not fit on the disk stays in memory\n");
    keep_unwritten(written);
    c.capture_on = 0;
    c.capture_kilobytes = 0;
    nul_delay(1000);
    modem_out(XON);
    return false;
  }
  c.capture_count = 0;
  modem_out(XON);
  return true;
}

// Everything held goes into "ombcapt.tmp", which is then closed. False
// when the file cannot be made or the disk is full: what did not reach
// it stays in memory, the file stays open for the next try.
bool move_to_disk() {
  CaptureStore& c = capture_store;
  int held = c.capture_count;
  int written = write_area();
  if (written != held) {
    message("\nNo  Disk  Space  \a\n");
    keep_unwritten(written);
    return false;
  }
  dos_close(c.spill_file);
  c.spill_file = 0;
  c.capture_count = 0;
  return true;
}

bool file_exists(const char* name) {
  int handle = dos_open(name, 0);
  if (handle < 0) return false;
  dos_close(handle);
  return true;
}

// A prompt and a name that lands in the current directory.
int ask_name(const char* prompt, char* buf) {
  for (;;) {
    message("%s", prompt);
    if (read_line(buf, NAME_SIZE) < 0) {
      buf[0] = 0;
      return -1;
    }
    // No drive, no path; on this host no hidden name and no "." or "..".
    if (strpbrk(buf, ":\\/") || buf[0] == '.') {
      message("No path or drive allowed !\a\n");
      continue;
    }
    return 0;
  }
}

// The text cannot be saved under the name asked for: another name, or
// an empty answer to keep it where it is. 0 to try the new name, -1 to
// give up.
int ask_again(char* name) {
  message("\n\aCannot save the capture as \"%s\" here!\n", name);
  if (ask_name("Keep it as it is (CR), or enter savefile name ==> ", name) < 0) return -1;
  return name[0] ? 0 : -1;
}

// Gives up the save, telling where the text is: 0 when it lies whole in
// "ombcapt.tmp", -1 when it is still in memory.
int keep_text() {
  CaptureStore& c = capture_store;
  if ((c.capture_count > 0 || c.spill_file) && !move_to_disk()) {
    c.capture_on = 0;
    message("\nCapture Buffer Closed: the text not on the disk stays in memory, nothing else may use it\n");
    return -1;
  }
  message("\nThe captured text is kept in %s\n", SPILL_NAME);
  empty_store();
  return 0;
}

}  // namespace

void shrink_program_memory() {
  if (dos_resize(nullptr, PROGRAM_PARAGRAPHS) != 0) {
    message("Mem Release Failed !!\n");
    dos_exit(1);
  }
}

void alloc_capture_store() {
  // One contiguous block: book_area lies right behind capture_area.
  auto* block = static_cast<uint8_t*>(dos_alloc(CAPTURE_STORE_PARAGRAPHS));
  if (!block) {
    message("Buffer Allocate Failed !!\n");
    dos_exit(1);
  }
  capture_store.block = block;
  capture_store.capture_area = block;
  capture_store.book_area = block + CAPTURE_AREA_SIZE;
}

int free_capture_store() {
  if (!capture_store.block || dos_free(capture_store.block) != 0) return 0;
  capture_store.block = nullptr;
  capture_store.capture_area = nullptr;
  capture_store.book_area = nullptr;
  return 1;
}

void toggle_capture() {
  if (capture_store.capture_on) {
    message("\n\n\t****** Capture Buffer Closed *****\n\n");
    capture_store.capture_on = 0;
  } else {
    message("\n\n\t****** Capture Buffer Open *****\n\n");
    capture_store.capture_on = 1;
  }
}

bool capture_byte(uint8_t b) {
  CaptureStore& c = capture_store;
  c.capture_area[c.capture_count++] = b;
  if (c.capture_count % INDICATOR_STEP != 0) return true;
  c.capture_kilobytes += 2;
  show_indicator();
  if (c.capture_count > SPILL_ABOVE) return spill();
  return true;
}

int check_unsaved_capture() {
  CaptureStore& c = capture_store;
  if (c.capture_count == 0 && c.spill_file == 0) return 0;
  message("\n\aCapture Buffer Has Unsaved Data\n");
  char name[NAME_SIZE];
  // No answer can come, or ^C: nothing is cleared without an answer.
  if (ask_save_name(name) < 0) return keep_text();
  if (name[0] == 0) {
    if (c.spill_file) {
      dos_close(c.spill_file);
      dos_delete(SPILL_NAME);
    }
    empty_store();
    return 0;
  }
  bool on_disk = false;
  for (;;) {
    if (!on_disk) on_disk = move_to_disk();
    if (on_disk) {
      if (dos_rename(SPILL_NAME, name) == 0) break;
      if (name[0] == 0 || file_exists(name)) {
        message("\n\aDuplicated Filename!\n");
        if (ask_save_name(name) < 0) return keep_text();
        continue;
      }
    }
    if (ask_again(name) < 0) return keep_text();
  }
  empty_store();
  return 0;
}

int ask_save_name(char* buf) { return ask_name("Clear it (CR), or enter savefile name ==> ", buf); }

void capture_forced_save() {
  CaptureStore& c = capture_store;
  if (c.capture_count == 0 && c.spill_file == 0) return;
  if (c.capture_area && write_area() >= 0) dos_close(c.spill_file);
  c.spill_file = 0;
  c.capture_count = 0;
}
