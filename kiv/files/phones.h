// The phone directory PHONES.T and dialing.
#pragma once

constexpr int PHONE_LINE_SIZE = 80;  // 79 characters and the terminator
extern const char PHONES_FILE[];     // "PHONES.T"

// The line found: its LF kept, CRs dropped, NUL-terminated.
extern char phone_line[PHONE_LINE_SIZE];

// Finds the first line of PHONES.T that begins with name (compared byte
// for byte; pass it lower-cased). 0 with the line in line (80 bytes), or
// -1 after "Cannot open %s\n" or "Can't find data for %s\n".
int find_phone_entry(const char* name, char* line);
// Sets the rate of a baud field, shows the line and sends its dial string
// and CR to the modem. 0, or -1 when the line has no TAB (nothing sent).
int dial_phone_entry(char* line);
// Position of the first occurrence of pattern (lower case) in text, or null.
const char* find_text_nocase(const char* text, const char* pattern);
// The call command with its name word: 0 or -1.
int call_command(char* name);
