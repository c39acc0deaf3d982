// Pattern expansion, dir, dirr, era and the disk change.
#pragma once
#include <cstdint>

constexpr int NAME_ENTRY_SIZE = 15;  // "A:FOO     .C  " and a NUL

// Per-file step: gets the entry, returns -1 to stop the expansion.
using FileStep = int (*)(char* entry);

extern uint16_t files_found;

// 0, or -1 when a pattern matches nothing ("'%s' NOT FOUND\n") or a step
// returned -1. No patterns: the current disk's "*.*". The list of one
// pattern grows as needed; -1 with "Out of memory\n" if it cannot.
int expand_patterns(FileStep step, int count, char** patterns);
int expand_one_pattern(FileStep step, char* pattern);

// The host name an entry stands for (entries of long host names carry an
// alias); copies at most size-1 characters. Used by senders and listers.
// The result is "X:" and the host file's own name; the entry itself
// (blanks removed) when the host path cannot be found.
void entry_file_name(const char* entry, char* name, int size);

int dir_command(int count, char** patterns);   // dir
int dirr_command(int count, char** patterns);  // dirr: always 0
int era_command(int count, char** patterns);   // era: -1 when stopped or not found
int select_disk(const char* word);             // 0 or -1

// The per-file steps of dir, dirr and era.
int show_dir_entry(char* entry);
int show_dir_size(char* entry);  // the file's sectors, or -1 when a key waits
int erase_entry(char* entry);    // 0, or -1 for an answer other than y or n
