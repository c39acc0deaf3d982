// The file manager (I CHR): DIR, TYPE, DEL, REN, CD and drive changes.
// file_manager returns on an empty command line; every failing command
// writes its one-line message and the prompt comes back.
#include "ombrel/filemgr/filemgr.h"

#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "ombrel/filemgr/next_match.h"
#include "platform/dos.h"

namespace {

constexpr int COMMAND_MAX = 39;    // characters typed
constexpr int COMMAND_SIZE = 132;  // room for what DIR and next_match append
char command_line[COMMAND_SIZE];

// The directory table in book_area: the name in a 15-byte field, then
// the 32-bit size (-1 for a directory), low byte first.
constexpr int RECORD_SIZE = 19;
constexpr int RECORD_NAME = 15;
constexpr int MAX_RECORDS = BOOK_AREA_SIZE / RECORD_SIZE;  // 282

constexpr int LIST_ROWS = 21;
constexpr int LIST_COLUMNS = 3;
constexpr int COLUMN_WIDTH = 26;

constexpr int TYPE_PAGE = 22;       // lines between pauses
constexpr int TYPE_LINE_MAX = 131;  // bytes of one line

const char MORE_PROMPT[] = "\n\epHit space bar for more  (or CR  to quit)\eq";

// One key, echoed (DOS function 01h).
int read_key_echo() {
  int k = con_in();
  con_out(static_cast<uint8_t>(k));
  return k;
}

void put_record(int index, const char* name, int32_t size) {
  uint8_t* record = capture_store.book_area + index * RECORD_SIZE;
  memset(record, 0, RECORD_NAME);
  strncpy(reinterpret_cast<char*>(record), name, RECORD_NAME - 1);
  uint32_t bits = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; i++) record[RECORD_NAME + i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t record_size(const uint8_t* record) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; i++) bits |= static_cast<uint32_t>(record[RECORD_NAME + i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

int compare_records(const void* a, const void* b) {
  return strncmp(static_cast<const char*>(a), static_cast<const char*>(b), RECORD_NAME);
}

void dir_command() {
  term_state.book_loaded = 0;  // the table overwrites the phone book
  clear_screen();
  char* argument = command_line + 4;
  if (strspn(command_line + 3, " ") == strlen(command_line + 3)) {
    strcpy(command_line + 3, " *.*");  // nothing but blanks behind "dir"
  } else if (command_line[5] == ':' && command_line[6] == 0) {
    strcat(command_line, "*.*");
  } else if (command_line[5] == ':' && command_line[6] == '\\' && command_line[7] == 0) {
    strcat(command_line, "*.*");
  }

  int found = 0;
  int stored = 0;
  char name[13];
  int32_t size;
  next_match_new_search = 1;
  while (next_match(argument, name, &size)) {
    if (stored < MAX_RECORDS) put_record(stored++, name, size);
    found++;
  }
  qsort(capture_store.book_area, stored, RECORD_SIZE, compare_records);

  uint64_t total = 0;
  int place = 0;
  for (int r = 0; r < stored; r++) {
    if (place == LIST_ROWS * LIST_COLUMNS) {
      message("%s", MORE_PROMPT);
      if (read_key_echo() == CR) break;
      clear_screen();
      place = 0;
    }
    const uint8_t* record = capture_store.book_area + r * RECORD_SIZE;
    int row = place % LIST_ROWS;
    int column = place / LIST_ROWS * COLUMN_WIDTH;
    message("\eY%c%c%-13s", row + 32, column + 32, reinterpret_cast<const char*>(record));
    int32_t bytes = record_size(record);
    if (bytes == -1) {
      message("<DIR>  ");
    } else {
      message("%7u", static_cast<unsigned>(bytes));
      total += static_cast<uint32_t>(bytes);
    }
    place++;
  }
  message("\eY54%d files occupying %llu+ K\n", found, static_cast<unsigned long long>(total / 1000));
}

// One line of the file: up to and with its LF, CRs dropped, at most
// TYPE_LINE_MAX bytes. *ended is set at a ^Z or the end of the file.
int read_text_line(int handle, char* line, int* ended) {
  int n = 0;
  while (n < TYPE_LINE_MAX) {
    uint8_t b;
    if (dos_read(handle, &b, 1) != 1 || b == CTRL_Z) {
      *ended = 1;
      break;
    }
    if (b == CR) continue;
    line[n++] = static_cast<char>(b);
    if (b == LF) break;
  }
  return n;
}

void type_command(const char* name) {
  int handle = dos_open(name, 0);
  if (handle < 0) {
    message("Cant open %s\n", name);
    return;
  }
  char line[TYPE_LINE_MAX];
  int ended = 0;
  int lines = 0;
  while (!ended) {
    int n = read_text_line(handle, line, &ended);
    if (n == 0) break;
    for (int i = 0; i < n; i++) dos_char_out(static_cast<uint8_t>(line[i]));
    if (++lines % TYPE_PAGE == 0) {
      message("%s", MORE_PROMPT);
      if (read_key_echo() == CR) {
        message("\n");
        break;
      }
      message("\r%41s\r", "");
    }
  }
  dos_close(handle);
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

void del_command(char* pattern) {
  char asked[COMMAND_SIZE];
  strcpy(asked, pattern);
  int found = 0;
  char name[13];
  int32_t size;
  next_match_new_search = 1;
  while (next_match(pattern, name, &size)) {
    // A directory's own entries name it and its parent, never its files.
    if (is_dot_entry(name)) continue;
    found++;
    message("Deleting %s\n", pattern);
    if (dos_delete(pattern) != 0) message("Cant delete %s\n", pattern);
  }
  if (!found) message("Cant Delete %s\n", asked);
}

// Copies the blank-ended word at p into word; returns the text behind it.
const char* take_word(const char* p, char* word) {
  while (*p == ' ') p++;
  int n = 0;
  while (*p && *p != ' ') word[n++] = *p++;
  word[n] = 0;
  return p;
}

void ren_command(const char* words) {
  char old_name[COMMAND_SIZE];
  char new_name[COMMAND_SIZE];
  take_word(take_word(words, old_name), new_name);
  if (dos_rename(old_name, new_name) != 0) message("Cant Rename %s to  %s\n", old_name, new_name);
}

void cd_command(const char* path) {
  if (dos_chdir(path) != 0) message("Error -- Invalid Path\n");
}

void show_menu() {
  clear_screen();
  message("\t\t\t\epFile       Manager\eq\n\n");
  message("\tThe only legal commands in this section are:\n\n");
  message("\t\tDIR\n");
  message("\t\tREN\n");
  message("\t\tDEL\n");
  message("\t\tTYPE\n");
  message("\t\tX:\t\t(change default disk to X)\n");
  message("\t\tCD pathname\t(change default directory)\n\n\n");
  draw_frame(0, 10, 525, 90);
}

}  // namespace

void file_manager() {
  show_menu();
  for (;;) {
    message("\nDIR, REN, DEL, TYPE, CD, X: (or CR to quit) ==> ");
    memset(command_line, 0, sizeof command_line);
    read_line(command_line, COMMAND_MAX + 1);
    for (char* p = command_line; *p; p++)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    if (command_line[0] && command_line[1] == ':') {
      // Captured text that cannot reach the disk keeps us where we are; a
      // missing drive is not reported.
      if (check_unsaved_capture() == 0) dos_select_disk(command_line[0] - 'a');
      continue;
    }
    switch (command_line[0]) {
      case 0:
        return;
      case 'd':
        if (command_line[1] == 'i')
          dir_command();
        else if (command_line[1] == 'e')
          del_command(command_line + 4);
        break;
      case 't':
        type_command(command_line + 5);
        break;
      case 'r':
        ren_command(command_line + 3);
        break;
      case 'c':
        if (check_unsaved_capture() == 0) cd_command(command_line + 3);
        break;
      default:
        message("Unrecognized command\n");
        break;
    }
  }
}
