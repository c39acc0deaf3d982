// Stub: replaced by the directory commands.
#include "kiv/files/directory.h"
uint16_t files_found;
int expand_patterns(FileStep, int, char**) { return -1; }
int expand_one_pattern(FileStep, char*) { return -1; }
void entry_file_name(const char*, char* name, int size) { if (size > 0) name[0] = 0; }
int dir_command(int, char**) { return -1; }
int dirr_command(int, char**) { return -1; }
int era_command(int, char**) { return -1; }
int select_disk(const char*) { return -1; }
