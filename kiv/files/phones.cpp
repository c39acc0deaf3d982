// Stub: replaced by the phone directory.
#include "kiv/files/phones.h"
char phone_line[80];
int find_phone_entry(const char*, char*) { return -1; }
int dial_phone_entry(char*) { return -1; }
const char* find_text_nocase(const char*, const char*) { return nullptr; }
int call_command(char*) { return -1; }
