// What the DOS file services share: drives, directory entries, name resolution.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace dos {

constexpr int DRIVES = 6;
constexpr int HANDLES = 20;
constexpr int FIRST_HANDLE = 5;  // 0-4 are the standard devices on DOS

struct Drive {
  bool mapped = false;
  std::string root;              // absolute host directory
  std::vector<std::string> cwd;  // host names below the root
};

struct Entry {
  std::string host;                                                        // host name
  char fcb[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};  // DOS name
  bool dir = false;
  bool read_only = false;
  uint32_t size = 0;
  time_t mtime = 0;
};

// A DOS name cut into drive and components.
struct Name {
  int drive = 0;
  bool absolute = false;
  std::vector<std::string> parts;
};

extern Drive drives[DRIVES];
extern int current_drive;

// Names (dos.cpp).
char upper(char c);
std::string upper(const std::string& s);
bool fits_83(const std::string& name, char fcb[11]);
std::string display(const char fcb[11]);
std::string join(const std::string& dir, const std::string& name);
void fill_stat(Entry& e, const struct stat& st);
std::vector<Entry> list_directory(const std::string& dir);
bool wild(const std::string& s);
std::string find_component(const std::string& dir, const std::string& name, Entry* found);
bool split_name(const char* text, Name& out);
bool resolve_dirs(const Name& n, bool all, std::vector<std::string>& host, std::string* last);
std::string host_dir(int drive, const std::vector<std::string>& parts);
bool resolve_file(const char* text, std::string& path, bool& exists, Entry* found = nullptr, int* drive = nullptr);
bool resolve_exact(const char* text, std::string& path, bool& exists, Entry& found);
void forget_aliases();

// Handles (dos_files.cpp).
void close_handles();

// Searches and the transfer area (dos_search.cpp).
void forget_searches();

}  // namespace dos
