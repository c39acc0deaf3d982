// The phone directory PHONES.T and dialing.
#include "kiv/files/phones.h"

#include <cstdint>

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "platform/dos.h"

const char PHONES_FILE[] = "PHONES.T";
char phone_line[PHONE_LINE_SIZE];

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int phones_ended;  // a ^Z or the end of the file was read

// Reads one line of at most 79 characters (dropped CRs counted) through
// the borrowed transmit handle. Returns 0, or -1 at the end of the file
// with nothing read.
int read_phone_line(char* line) {
  int stored = 0;
  int taken = 0;
  while (taken < PHONE_LINE_SIZE - 1) {
    uint8_t b = 0;
    if (phones_ended || dos_read(transfer_files.transmit_handle, &b, 1) != 1 || b == CTRL_Z) {
      phones_ended = 1;
      line[stored] = 0;
      return taken ? 0 : -1;
    }
    taken++;
    if (b == '\r') continue;
    line[stored++] = static_cast<char>(b);
    if (b == '\n') break;
  }
  line[stored] = 0;
  return 0;
}

int is_prefix(const char* name, const char* line) {
  for (; *name; name++, line++)
    if (*name != *line) return 0;
  return 1;
}

// A decimal number: leading blanks, tabs and '+' skipped, '-' negates.
long read_number(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '+') p++;
  int negative = 0;
  if (*p == '-') {
    negative = 1;
    p++;
  }
  long n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 1000000) n = n * 10 + (*p - '0');
    p++;
  }
  return negative ? -n : n;
}

}  // namespace

const char* find_text_nocase(const char* text, const char* pattern) {
  for (; *text; text++) {
    const char* t = text;
    const char* p = pattern;
    while (*p && *t && lower(static_cast<char>(*t & 0x7F)) == *p) {
      t++;
      p++;
    }
    if (!*p) return text;
  }
  return nullptr;
}

int find_phone_entry(const char* name, char* line) {
  close_transmit_file();
  int handle = dos_open(PHONES_FILE, 0);
  if (handle < 0) {
    con_printf("Cannot open %s\n", PHONES_FILE);
    return -1;
  }
  transfer_files.transmit_handle = handle;  // borrowed: the open flag stays clear
  phones_ended = 0;
  while (read_phone_line(line) == 0) {
    if (is_prefix(name, line)) {
      dos_close(handle);
      return 0;
    }
  }
  con_printf("Can't find data for %s\n", name);
  dos_close(handle);
  line[0] = 0;
  return -1;
}

int dial_phone_entry(char* line) {
  const char* baud = find_text_nocase(line, "\tb");
  if (baud) {
    long rate = read_number(baud + 2);
    if (rate > 0 && rate <= 65535 && set_line_rate(static_cast<unsigned>(rate)) == 0)
      con_printf("Baudrate set to %u: ", static_cast<unsigned>(line_rate));
  }
  con_printf("%s", line);
  const char* p = line;
  while (*p && *p != '\t') p++;
  if (!*p) return -1;
  // The dial string ends at the next TAB or at the line end.
  for (p++; *p && *p != '\t' && *p != '\n'; p++) modem_out(static_cast<uint8_t>(*p));
  modem_out('\r');
  return 0;
}

int call_command(char* name) {
  clear_call_options();
  for (char* p = name; *p; p++) *p = lower(*p);
  if (find_phone_entry(name, phone_line) < 0) return -1;
  return dial_phone_entry(phone_line);
}
