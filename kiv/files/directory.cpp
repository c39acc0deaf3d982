// Pattern expansion into sorted name lists; dir, dirr, era, disk change.
#include "kiv/files/directory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "platform/dos.h"

uint16_t files_found;

namespace {

// The name list of one pattern: 15-byte entries, grown as needed.
char* list_area = nullptr;
unsigned list_capacity = 0;  // entries
constexpr unsigned LIST_FIRST_CAPACITY = 137;

// dirr's totals are 32 bits wide so that large files do not wrap them.
uint32_t total_sectors;
uint32_t total_blocks;
unsigned column;

int grow_list(unsigned needed) {
  if (needed <= list_capacity) return 0;
  unsigned capacity = list_capacity ? list_capacity : LIST_FIRST_CAPACITY;
  while (capacity < needed) capacity *= 2;
  char* area = static_cast<char*>(realloc(list_area, static_cast<size_t>(capacity) * NAME_ENTRY_SIZE));
  if (!area) return -1;
  list_area = area;
  list_capacity = capacity;
  return 0;
}

int compare_entries(const void* a, const void* b) { return memcmp(a, b, NAME_ENTRY_SIZE); }

// A copy of the entry with its blanks removed ("A:FOO.C").
void entry_dos_name(const char* entry, char* name, int size) {
  int out = 0;
  for (int i = 0; entry[i] && out < size - 1; i++)
    if (entry[i] != ' ') name[out++] = entry[i];
  name[out] = 0;
}

}  // namespace

namespace {

// Searches the current directory of the pattern's drive for name (a
// pattern without directories); shown is the pattern as the user gave it.
int expand_in_directory(FileStep step, const char* name, const char* shown) {
  Fcb fcb;
  memset(&fcb, 0, sizeof fcb);
  dos_parse_fcb(name, &fcb, 0, nullptr);
  char* chars = fcb.name;  // name[8] and ext[3] lie together
  for (int i = 0; i < 11; i++) {
    char& c = i < 8 ? chars[i] : fcb.ext[i - 8];
    if (c != ' ') break;
    c = '?';
  }
  unsigned found = 0;
  uint8_t dta[FCB_DTA_SIZE];
  dos_set_dta(dta);
  int status = dos_search_first(&fcb);
  while (status == 0) {
    if (grow_list(found + 1) != 0) {
      con_printf("Out of memory\n");
      return -1;
    }
    char* entry = list_area + found * NAME_ENTRY_SIZE;
    entry[0] = static_cast<char>('A' + dta[0] - 1);
    entry[1] = ':';
    memcpy(entry + 2, dta + 1, 8);
    entry[10] = '.';
    memcpy(entry + 11, dta + 9, 3);
    entry[14] = 0;
    found++;
    files_found++;
    dos_set_dta(dta);
    status = dos_search_next(&fcb);
  }
  if (found == 0) {
    con_printf("'%s' NOT FOUND\n", shown);
    return -1;
  }
  qsort(list_area, found, NAME_ENTRY_SIZE, compare_entries);
  for (unsigned i = 0; i < found; i++) {
    // The step gets its own copy: it may edit it, and it may not run a
    // nested expansion over the list.
    char entry[NAME_ENTRY_SIZE];
    memcpy(entry, list_area + i * NAME_ENTRY_SIZE, NAME_ENTRY_SIZE);
    if (step(entry) == -1) return -1;
  }
  return 0;
}

}  // namespace

// The directory search sees the current directory of a drive only: a
// pattern with directories (b\*.c, b/*.c, c:\x\*.*) is searched, and its
// files handed to the step, with its directory made the current one of
// its drive; the drive's own current directory is put back afterwards.
int expand_one_pattern(FileStep step, char* pattern) {
  remove_blanks(pattern);
  char* separator = nullptr;
  for (char* p = pattern; *p; p++)
    if (*p == '\\' || *p == '/') separator = p;
  if (!separator) return expand_in_directory(step, pattern, pattern);
  bool has_drive = pattern[0] && pattern[1] == ':';
  char letter = has_drive ? pattern[0] : static_cast<char>('A' + current_disk);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  char saved[300] = {letter, ':', '\\'};
  char directory[300];
  char name[300];
  const char* start = has_drive ? pattern + 2 : pattern;
  int length = static_cast<int>(separator - start);
  // The root is the separator itself (\*.c, c:/*.c).
  snprintf(directory, sizeof directory, "%c:%.*s", letter, length > 0 ? length : 1, length > 0 ? start : separator);
  snprintf(name, sizeof name, "%c:%s", letter, separator + 1);
  if (dos_getcwd(letter - 'A' + 1, saved + 3, sizeof saved - 3) != 0 || dos_chdir(directory) != 0) {
    con_printf("'%s' NOT FOUND\n", pattern);
    return -1;
  }
  int result = expand_in_directory(step, name, pattern);
  dos_chdir(saved);
  return result;
}

int expand_patterns(FileStep step, int count, char** patterns) {
  files_found = 0;
  if (count <= 0) {
    char all[8] = {static_cast<char>('A' + current_disk), ':', '*', '.', '*', 0};
    return expand_one_pattern(step, all);
  }
  for (int i = 0; i < count; i++)
    if (expand_one_pattern(step, patterns[i]) == -1) return -1;
  return 0;
}

void entry_file_name(const char* entry, char* name, int size) {
  if (size <= 0) return;
  char dos_name[NAME_ENTRY_SIZE + 64];
  entry_dos_name(entry, dos_name, sizeof dos_name);
  char host[1024];
  const char* base = nullptr;
  if (dos_host_path(dos_name, host, sizeof host) == 0) {
    base = host;
    for (const char* p = host; *p; p++)
      if (*p == '/') base = p + 1;
  }
  if (!base || !*base) {
    strncpy(name, dos_name, size - 1);
    name[size - 1] = 0;
    return;
  }
  // Keep the drive prefix so that the name opens on the same disk.
  int out = 0;
  const char* colon = strchr(dos_name, ':');
  if (colon) {
    for (const char* p = dos_name; p <= colon && out < size - 1; p++) name[out++] = *p;
  }
  for (const char* p = base; *p && out < size - 1; p++) name[out++] = *p;
  name[out] = 0;
}

int show_dir_entry(char* entry) {
  column++;
  con_printf("%-18s%c", entry, column % 4 == 0 ? '\n' : ' ');
  return 0;
}

int show_dir_size(char* entry) {
  con_printf("%-14s", entry);
  char name[NAME_ENTRY_SIZE];
  entry_dos_name(entry, name, sizeof name);
  Fcb fcb;
  memset(&fcb, 0, sizeof fcb);
  dos_parse_fcb(name, &fcb, 0, nullptr);
  uint8_t dta[FCB_DTA_SIZE];
  memset(dta, 0, sizeof dta);
  dos_set_dta(dta);
  uint32_t size = 0;
  if (dos_search_first(&fcb) == 0) size = dta[29] | dta[30] << 8 | dta[31] << 16 | static_cast<uint32_t>(dta[32]) << 24;
  uint32_t sectors = size / 128;
  total_sectors += sectors;
  total_blocks += (sectors + 3) / 4;
  if (con_ready()) return -1;
  column++;
  con_printf("%4u%c", static_cast<unsigned>(sectors), column % 4 == 0 ? '\n' : ' ');
  return static_cast<int>(sectors & 0x7FFFFFFF);
}

int erase_entry(char* entry) {
  char name[NAME_ENTRY_SIZE];
  entry_dos_name(entry, name, sizeof name);
  con_printf("Erase %s (y/n/q)? ", name);
  int reply = get_reply_key();
  if (reply == 'y') {
    con_printf("\n");
    if (dos_delete(name) != 0) con_printf("Can't delete %s\n", name);
    return 0;
  }
  if (reply == 'n') {
    con_printf("\n");
    return 0;
  }
  return -1;
}

int dir_command(int count, char** patterns) {
  column = 0;
  return expand_patterns(show_dir_entry, count, patterns);
}

int dirr_command(int count, char** patterns) {
  total_sectors = 0;
  total_blocks = 0;
  column = 0;
  expand_patterns(show_dir_size, count, patterns);
  uint32_t files = files_found;
  con_printf("\n%u Files %u Blocks %u Bytes\n", static_cast<unsigned>(files), static_cast<unsigned>(total_blocks),
             static_cast<unsigned>(total_blocks * 512));
  // Tenths of a minute, truncating as the estimate always has.
  uint32_t rate = line_rate / 23;
  if (rate == 0) rate = 1;
  uint32_t time = (files + total_sectors) * 10 / rate + files + total_sectors / 20;
  con_printf("%u Sectors %u.%u Minutes Xmsn Time at %u Baud\n", static_cast<unsigned>(total_sectors),
             static_cast<unsigned>(time / 10), static_cast<unsigned>(time % 10), static_cast<unsigned>(line_rate));
  return 0;
}

int era_command(int count, char** patterns) { return expand_patterns(erase_entry, count, patterns); }

int select_disk(const char* word) {
  if (transfer_files.transmit_open || transfer_files.receive_open) {
    con_printf("Must close files first");
    return -1;
  }
  char letter = word[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'F' || dos_select_disk(letter - 'A') < 0) {
    con_printf("Disk %c Illegal\n", letter);
    return -1;
  }
  current_disk = letter - 'A';
  return 0;
}
