// Stub DOS services; replaced by the real ones.
#include "platform/dos.h"

#include <cstdlib>
#include <cstring>

#include "common/devices.h"
#include "platform/platform.h"

unsigned dos_version() { return 0x0B02; }
int dos_create(const char*) { return -1; }
int dos_open(const char*, int) { return -1; }
int dos_close(int) { return 0; }
int dos_read(int, void*, int) { return -1; }
int dos_write(int, const void*, int) { return -1; }
long dos_seek(int, long, int) { return -1; }
int dos_delete(const char*) { return -1; }
int dos_rename(const char*, const char*) { return -1; }
int dos_parse_fcb(const char*, Fcb*, int, const char**) { return 0xFF; }
void dos_set_dta(void*) {}
int dos_search_first(Fcb*) { return 0xFF; }
int dos_search_next(Fcb*) { return 0xFF; }
int dos_find_first(const char*, int) { return -1; }
int dos_find_next() { return -1; }
int dos_chdir(const char*) { return -1; }
int dos_getcwd(int, char* b, int) { b[0] = 0; return 0; }
int dos_select_disk(int) { return -1; }
int dos_current_disk() { return 0; }
void* dos_alloc(unsigned p) { return calloc(p, 16); }
int dos_free(void* b) { free(b); return 0; }
int dos_resize(void*, unsigned) { return -1; }
int dos_exec(const char*, const char*) { return -1; }
int dos_read_line(char* buffer, int max) {
  int n = 0;
  for (;;) {
    if (!con_ready() && n == 0) {
      // fall through to a blocking read
    }
    int k = con_in();
    if (k == 0x1B && !con_ready()) { /* at end */ }
    if (k == '\r' || k == '\n') break;
    if (k == 3) return -2;
    if (n < max) buffer[n++] = static_cast<char>(k);
  }
  buffer[n] = 0;
  con_out('\r');
  con_out('\n');
  return n;
}
void dos_char_out(uint8_t ch) {
  if (ch == '\n') con_out('\r');
  con_out(ch);
}
void dos_puts(const char* t) { while (*t) dos_char_out(static_cast<uint8_t>(*t++)); }
void dos_exit(int code) { platform_exit(code); }
const char* dos_environment() { return "\0"; }
int dos_map_drive(int, const char*) { return 0; }
void dos_reset() {}
int dos_host_path(const char*, char*, int) { return -1; }
int dos_open_program_file(const char*) { return -1; }
