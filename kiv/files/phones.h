// The phone directory PHONES.T and dialing.
#pragma once

extern char phone_line[80];

int find_phone_entry(const char* name, char* line);
int dial_phone_entry(char* line);
// Position of the first occurrence of pattern (lower case) in text, or null.
const char* find_text_nocase(const char* text, const char* pattern);
// The call command with its name word: 0 or -1.
int call_command(char* name);
