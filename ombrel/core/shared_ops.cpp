// The small screen and input operations the other parts share.
// clear_screen, nul_delay, draw_frame and message cannot fail; read_line
// returns the length kept, -1 when the input has ended or -2 for ^C (an
// empty line, which callers that ignore the result take as one); open_for_append
// returns a handle or -1.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/devices.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

void clear_screen() { con_puts("\eE"); }

// Each NUL is console time; the platform counts it and sleeps it off.
void nul_delay(int n) {
  for (int i = 0; i < n; i++) con_out(0);
}

void draw_frame(int x0, int y0, int x1, int y1) {
  for (int x = x0; x < x1; x++) {
    plot_pixel(x, y0, 7);
    plot_pixel(x, y1, 7);
  }
  for (int y = y0; y < y1; y++) {
    plot_pixel(x0, y, 7);
    plot_pixel(x1, y, 7);
  }
}

int read_line(char* buf, int size) {
  if (size <= 0) return 0;
  char line[256];
  int n = dos_read_line(line, sizeof line - 1);
  int failed = n < 0 ? n : 0;
  if (n < 0) n = 0;  // ^C gives an empty line
  line[n] = 0;
  // The line ends at ^Z as well; CR never stays in it.
  int kept = 0;
  for (int i = 0; i < n && line[i] != 0x1A && line[i] != '\n'; i++) {
    if (line[i] == '\r') continue;
    if (kept < size - 1) buf[kept++] = line[i];
  }
  buf[kept] = 0;
  return failed ? failed : kept;
}

namespace {

// Bytes in a file that can be written to, else 0.
long writable_size(const char* name) {
  int handle = dos_open(name, 1);
  if (handle < 0) return 0;
  long size = dos_seek(handle, 0, 2);
  dos_close(handle);
  return size > 0 ? size : 0;
}

// A message that starts on a progress line must not leave its tail
// behind; progress lines only grow, so they overwrite each other whole.
void write_text(bool is_progress, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  if (term_state.progress_shown && !is_progress && text[0] != '\n') dos_puts("\eK");
  term_state.progress_shown = is_progress;
  dos_puts(text);
}

}  // namespace

void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_text(false, format, args);
  va_end(args);
}

void progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_text(true, format, args);
  va_end(args);
}

int open_for_append(const char* name) {
  int handle = dos_open(name, 1);
  if (handle >= 0) {
    if (dos_seek(handle, 0, 2) >= 0) return handle;
    dos_close(handle);
    return -1;
  }
  int probe = dos_open(name, 0);
  if (probe >= 0) {
    dos_close(probe);
    return -1;
  }
  return dos_create(name);
}

bool ask_receive_name(const char* prompt, char* name, int size) {
  char told[256] = "";
  for (;;) {
    message("%s", prompt);
    read_line(name, size);
    if (!name[0]) return false;
    long held = writable_size(name);
    if (held == 0 || strcmp(name, told) == 0) return true;
    message("appending to %s, %ld bytes (the same name again appends)\n", name, held);
    snprintf(told, sizeof told, "%s", name);
  }
}
