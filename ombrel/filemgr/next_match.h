// The wildcard iterator over a directory, used by the file manager and the
// Kermit sender.
#pragma once
#include <cstdint>

// Set to make the next next_match call start a new search (set at start).
extern int16_t next_match_new_search;

// Fills name_out (13 bytes) and size_out (-1 for a directory) for the
// next file matching pattern and returns 1, or returns 0 when there are no
// more (the next call then starts a new search). pattern is rewritten:
// its file-name part holds the matched name after each match. It must
// have room for the name and, for a bare directory name, four bytes more.
int next_match(char* pattern, char* name_out, int32_t* size_out);
