// Placeholder: the file manager and the wildcard iterator.
#include "ombrel/filemgr/filemgr.h"
#include "ombrel/filemgr/next_match.h"

int16_t next_match_new_search = 1;

void file_manager() {}
int next_match(char*, char*, int32_t*) { return 0; }
