// DOS services on the host file system, with DOS semantics.
// Names are DOS names: an optional drive "X:", '\' or '/' separators,
// matched case-blind. Drives A: to F: map to host directories (A: is the
// working directory at start unless --drive=A:DIR says otherwise); an
// unmapped drive behaves as a missing drive. Host names that do not fit
// 8.3 appear in FCB searches under an alias (see dos.cpp) and every
// name-taking service accepts the alias as well as the whole host name.
// Results: -1 on failure unless stated otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

// 30h: version, major in the low byte, minor in the high byte (2.11 -> 0x0B02).
unsigned dos_version();

// Files by handle. Modes for dos_open: 0 read, 1 write, 2 read/write.
int dos_create(const char* name);                          // 3Ch, truncates; handle; -1 on a read-only file
int dos_open(const char* name, int mode);                  // 3Dh; handle; modes 1, 2 fail on a read-only file
int dos_close(int handle);                                 // 3Eh; 0
int dos_read(int handle, void* buffer, int count);         // 3Fh; bytes read, 0 at end
int dos_write(int handle, const void* buffer, int count);  // 40h; bytes written
long dos_seek(int handle, long offset, int whence);        // 42h; 0 start,1 current,2 end; new position
int dos_delete(const char* name);                          // 41h; 0; -1 when missing or read-only
int dos_rename(const char* from, const char* to);          // 56h; 0, fails when `to` exists

// File control block (the 37-byte DOS layout; only the fields used here).
struct Fcb {
  uint8_t drive;  // 0 default, 1 A, 2 B ...
  char name[8];   // blank padded, '?' wildcards
  char ext[3];
  uint8_t rest[25];  // current block, record size, size, date, search state
};
static_assert(sizeof(Fcb) == 37);

// 29h: parse a name into an FCB. options bit 0: skip leading separators.
// Returns 0 (no wildcards), 1 (wildcards) or 0xFF (invalid drive); *end
// (if not null) receives the first character not parsed.
int dos_parse_fcb(const char* text, Fcb* fcb, int options, const char** end);

// 1Ah: the disk transfer area used by the searches below.
void dos_set_dta(void* dta);
// 11h / 12h: search by FCB. Return 0 when found, 0xFF when no more.
// The DTA receives the drive byte (1 = A) then the 32-byte directory
// entry: name[8] ext[3] attribute, 10 reserved, time, date, cluster,
// 32-bit size at entry offset 28 (DTA offset 29).
int dos_search_first(Fcb* fcb);
int dos_search_next(Fcb* fcb);
constexpr int FCB_DTA_SIZE = 33;

// 4Eh / 4Fh: search by handle. The 43-byte DTA: 21 reserved, attribute
// at 21, time at 22, date at 24, size at 26 (32-bit), name at 30
// (NUL-terminated, "NAME.EXT"). Attributes: 0x10 includes directories.
// A name without wildcards finds only the entry dos_open would open.
// Return 0 when found, -1 when no more.
int dos_find_first(const char* pattern, int attributes);
int dos_find_next();
constexpr int FIND_DTA_SIZE = 43;

int dos_chdir(const char* path);                    // 3Bh; 0
int dos_getcwd(int drive, char* buffer, int size);  // 47h; drive 0 default, 1 A; path without drive and leading '\'
int dos_select_disk(int drive);                     // 0Eh; 0 = A; number of drives, -1 if not mapped
int dos_current_disk();                             // 19h; 0 = A
long long dos_disk_free(int drive);                 // 36h; bytes free, drive 0 default, 1 A; -1 if not mapped

// Memory blocks, in 16-byte paragraphs.
void* dos_alloc(unsigned paragraphs);              // 48h; null on failure
int dos_free(void* block);                         // 49h; 0
int dos_resize(void* block, unsigned paragraphs);  // 4Ah; 0 (the block does not move)
// A block never grows beyond what it was allocated with (-1); a null
// block stands for the program's own memory and always succeeds.

// 4Bh / 4Dh: run a program (path, command tail) with the console handed
// over; returns its exit code, or -1 when it cannot be started. path is
// a host path (a name without '/' is looked up in PATH); the tail is split
// at blanks into arguments, with no shell in between. The child starts in
// the current directory of the current disk; one killed by a signal
// gives 128 + the signal number.
int dos_exec(const char* path, const char* tail);

// 0Ah: console line input with editing (BS/DEL, ^U, ^X), echo through
// con_out; the line end is echoed. Stores at most max characters and a
// NUL. Returns the length, -2 when ^C was typed (after echoing "^C"), -1
// at the end of standard input. Escape erases the line like ^U; CR or LF
// ends it (the LF of CR LF is skipped); other control keys are ignored; a
// key beyond max is refused with a bell. Input that ends inside a line
// gives that line, the next call -1. A keyboard put in place of the
// platform's (tests) is at its end when it answers Escape with no key
// waiting.
int dos_read_line(char* buffer, int max);

// 02h: character output through DOS (LF goes out as CR LF).
void dos_char_out(uint8_t ch);
// Writes a text with dos_char_out.
void dos_puts(const char* text);

// 4Ch: end the program with a code; the terminal and the line are restored.
[[noreturn]] void dos_exit(int code);

// The environment block: NUL-terminated "NAME=value" strings, then an
// empty string. COMSPEC and PBK come first. COMSPEC is the host's COMSPEC,
// else SHELL, else /bin/sh; PBK only when the host has it. At least 256
// bytes are readable (NULs after the end). Built at its first call.
const char* dos_environment();

// Host side (used by the platform and by tests).
int dos_map_drive(int drive, const char* host_directory);  // 0 = A; 0 or -1
void dos_reset();                                          // unmaps every drive, closes every handle, A: = cwd
// The host path a DOS name stands for (resolving aliases and case; a new
// name gives the path a create would use; "." the current directory);
// 0 or -1.
int dos_host_path(const char* name, char* buffer, int size);

// Names that come from another system: the file part matches a host name
// byte for byte only (never case-blind, never through an 8.3 alias); the
// directory part resolves as any name does. The user's own names keep
// the rules above.
// The host path of name: 1 when a file that may be replaced is there, 0
// when nothing is, -1 when the name cannot be used (a directory or a
// read-only file is there, no such directory, a bad name).
int dos_host_path_exact(const char* name, char* buffer, int size);
// A name from another system made a local one: the part of its first
// length bytes after the last '/', '\\' or ':', control bytes shown as '?'.
// 0, or -1 (local still holds it, printable) when that part is empty,
// starts with a dot, holds a wildcard or a control byte, or is longer
// than max or than size - 1.
int dos_remote_name(const char* remote, int length, int max, char* local, int size);
// A new file under exactly that name: a handle, -1 when anything is there.
int dos_create_exact(const char* name);
// Renames from (exact) to exactly `to`, replacing a file that
// dos_host_path_exact reports as replaceable; 0 or -1.
int dos_rename_exact(const char* from, const char* to);
// Files the program holds, which no name from another system may
// replace: host paths registered here (the printer file) and files open
// through a handle. dos_file_held is 1 when host_path is one of them or
// the same file as one of the DOS names in names (a null-ended list,
// resolved as typed names; may be null), else 0.
void dos_hold_host_file(const char* host_path);
int dos_file_held(const char* host_path, const char* const* names);

// Opens, for reading, a file shipped beside the program (the directory
// of the executable, then ../share/PROGRAM from it). Handle or -1.
int dos_open_program_file(const char* name);
