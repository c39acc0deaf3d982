// The wildcard iterator over a directory, through the DOS handle search.
// next_match returns 1 per match and 0 when the search has run dry; a
// pattern that names nothing, or a missing directory, gives 0 at once.
#include "ombrel/filemgr/next_match.h"

#include <cstring>

#include "platform/dos.h"

int16_t next_match_new_search = 1;

namespace {

constexpr int SEARCH_ATTRIBUTES = 0x11;  // normal, read-only and directories
constexpr uint8_t DIRECTORY = 0x10;
constexpr int DTA_ATTRIBUTE = 21;
constexpr int DTA_SIZE = 26;
constexpr int DTA_NAME = 30;

uint8_t search_area[FIND_DTA_SIZE];
int16_t search_wild;  // the pattern of this search has wildcards

// The file-name part: after the last separator, else after the first ':'.
// The platform takes '/' as a separator too, so it counts here as well:
// a name rewritten past it would name a file in another directory.
char* name_part(char* pattern) {
  char* part = pattern;
  for (char* p = pattern; *p; p++)
    if (*p == '\\' || *p == '/') part = p + 1;
  if (part != pattern) return part;
  char* colon = strchr(pattern, ':');
  return colon ? colon + 1 : pattern;
}

}  // namespace

int next_match(char* pattern, char* name_out, int32_t* size_out) {
  if (next_match_new_search) search_wild = strpbrk(pattern, "*?") != nullptr;
  for (;;) {
    char* part = name_part(pattern);
    dos_set_dta(search_area);
    int status = next_match_new_search ? dos_find_first(pattern, SEARCH_ATTRIBUTES) : dos_find_next();
    if (status != 0) {
      next_match_new_search = 1;
      return 0;
    }
    uint8_t attribute = search_area[DTA_ATTRIBUTE];
    if (next_match_new_search && !search_wild && attribute == DIRECTORY) {
      // A directory's plain name stands for the files in it.
      strcat(pattern, "\\*.*");
      search_wild = 1;
      continue;
    }
    next_match_new_search = 0;
    char name[13];
    memcpy(name, search_area + DTA_NAME, 12);
    name[12] = 0;
    strcpy(part, name);
    strcpy(name_out, name);
    const uint8_t* at = search_area + DTA_SIZE;  // 32 bits, low byte first
    uint32_t size = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
    *size_out = attribute == DIRECTORY ? -1 : static_cast<int32_t>(size);
    return 1;
  }
}
