// DOS file services on the host file system: drives, names, handles and
// directory searches.
//
// Drives A: to F: are host directories; each has its own current
// directory, kept as a list of host names below the drive's root. A name
// is resolved one component at a time, "." staying and ".." going up; a
// ".." at a drive's root fails, so no name reaches above the root.
//
// Matching a component against a host directory, first hit wins:
//   1. the host name exactly;
//   2. a host name equal to it case-blind (sorted order decides ties);
//   3. a DOS name equal to it in 8.3 form (so "foo." is FOO, and aliases).
// A new file is created under the name as given.
//
// DOS names. A host name that fits 8.3 (a stem of 1-8 and an extension
// of 0-3 DOS characters, one dot at most, either case) is listed as
// itself in upper case. Every other host name is listed under an alias:
// the first six DOS characters of its stem (up to its last dot, leading
// dots dropped), "~", a number from 1 up, and the first three DOS
// characters of its extension, e.g. "my long file.text" -> "MYLONG~1.TEX".
// Numbers are handed out in the byte order of the host names, after the
// names that fit, skipping names already taken; so with the same names a
// directory gets the same aliases on every run. Within one run an alias,
// once given, stays with its host name even when other names come and go,
// and is never given to another. A name that fits but
// is taken by another case variant ("foo.txt" beside "FOO.TXT") gets an
// alias too. Host names without a single DOS character in their stem
// (e.g. only non-ASCII letters) cannot be shown and are left out; so are
// entries that are neither files nor directories.
//
// Searches list a directory in the order of the 11-byte DOS names (blank
// padded name and extension), directories ("." and ".." included below
// the root) only for a handle search asking for them. A search works on
// a snapshot taken at its first call.
#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int DRIVES = 6;
constexpr int HANDLES = 20;
constexpr int FIRST_HANDLE = 5;  // 0-4 are the standard devices on DOS

struct Drive {
  bool mapped = false;
  std::string root;              // absolute host directory
  std::vector<std::string> cwd;  // host names below the root
};

struct Entry {
  std::string host;   // host name
  char fcb[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};  // DOS name
  bool dir = false;
  bool read_only = false;
  uint32_t size = 0;
  time_t mtime = 0;
};

struct Search {
  std::vector<Entry> entries;
  size_t next = 0;
  int drive = 0;          // 0 = A
  char pattern[11];
  std::string literal;    // host name a plain (non-wild) name stands for
  bool active = false;
};

Drive drives[DRIVES];
int current_drive = 0;
int handles[HANDLES];
bool handles_ready = false;
uint8_t default_dta[128];
uint8_t* dta = default_dta;
Search fcb_search;
Search find_search;
// Aliases handed out, per host directory: host name -> 11-byte alias.
// An alias stays with its host name for the whole run and is never given
// to another, so a list taken earlier cannot reach the wrong file.
std::map<std::string, std::map<std::string, std::string>> aliases;
// Host files the platform holds (dos_hold_host_file).
std::vector<std::string> held_files;

void init_handles() {
  if (handles_ready) return;
  for (int& h : handles) h = -1;
  handles_ready = true;
}

bool is_dos_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return strchr("$%'-_@~`!(){}^#&", c) != nullptr && c != 0;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = upper(c);
  return r;
}

bool same_blind(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// The 11-byte form of a host name that fits 8.3; false if it does not.
bool fits_83(const std::string& name, char fcb[11]) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t dot = name.find('.');
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3) return false;
  if (ext.find('.') != std::string::npos) return false;
  for (char c : stem)
    if (!is_dos_char(static_cast<unsigned char>(c))) return false;
  for (char c : ext)
    if (!is_dos_char(static_cast<unsigned char>(c))) return false;
  memset(fcb, ' ', 11);
  for (size_t i = 0; i < stem.size(); i++) fcb[i] = upper(stem[i]);
  for (size_t i = 0; i < ext.size(); i++) fcb[8 + i] = upper(ext[i]);
  return true;
}

std::string dos_chars(const std::string& s, size_t most) {
  std::string r;
  for (char c : s) {
    if (r.size() >= most) break;
    if (is_dos_char(static_cast<unsigned char>(c))) r += upper(c);
  }
  return r;
}

// "NAME.EXT" from the 11-byte form.
std::string display(const char fcb[11]) {
  std::string r;
  for (int i = 0; i < 8 && fcb[i] != ' '; i++) r += fcb[i];
  if (fcb[8] != ' ') {
    r += '.';
    for (int i = 8; i < 11 && fcb[i] != ' '; i++) r += fcb[i];
  }
  return r;
}

std::string key(const char fcb[11]) { return std::string(fcb, 11); }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void fill_stat(Entry& e, const struct stat& st) {
  e.dir = S_ISDIR(st.st_mode);
  e.size = e.dir ? 0 : (st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size));
  e.mtime = st.st_mtime;
  e.read_only = !(st.st_mode & S_IWUSR);
}

// Every entry of a host directory with its DOS name, sorted by DOS name.
std::vector<Entry> list_directory(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  std::set<std::string> taken;
  for (const std::string& n : names) {
    struct stat st;
    if (stat(join(dir, n).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    Entry e;
    e.host = n;
    fill_stat(e, st);
    if (fits_83(n, e.fcb) && taken.insert(key(e.fcb)).second) {
      entries.push_back(e);
    } else {
      entries.push_back(e);
      entries.back().fcb[0] = 0;  // alias to come
    }
  }
  std::map<std::string, std::string>& given = aliases[dir];
  std::set<std::string> ever_given;
  for (auto& [host, alias] : given) ever_given.insert(alias);
  auto free_key = [&](const std::string& k) { return !taken.count(k) && !ever_given.count(k); };
  for (Entry& e : entries) {  // aliases already given keep their names
    if (e.fcb[0] != 0) continue;
    auto it = given.find(e.host);
    if (it == given.end() || !taken.insert(it->second).second) continue;
    memcpy(e.fcb, it->second.data(), 11);
  }
  // Keys are only added below, so the lowest free number of a stem and
  // extension never goes down: each search resumes where the last ended.
  std::map<std::string, int> next_number;
  for (Entry& e : entries) {
    if (e.fcb[0] != 0) continue;
    std::string n = e.host;
    size_t lead = n.find_first_not_of('.');
    std::string rest = lead == std::string::npos ? "" : n.substr(lead);
    size_t dot = rest.rfind('.');
    std::string stem = dos_chars(rest.substr(0, dot), 6);
    std::string ext = dot == std::string::npos ? "" : dos_chars(rest.substr(dot + 1), 3);
    if (stem.empty()) continue;  // left with fcb[0] == 0: dropped below
    int& number = next_number.try_emplace(stem + "." + ext, 1).first->second;
    for (; number < 1000000; number++) {
      std::string tail = "~" + std::to_string(number);
      std::string base = stem.substr(0, std::min(stem.size(), 8 - tail.size())) + tail;
      char fcb[11];
      memset(fcb, ' ', 11);
      memcpy(fcb, base.data(), base.size());
      memcpy(fcb + 8, ext.data(), ext.size());
      if (free_key(key(fcb))) {
        taken.insert(key(fcb));
        ever_given.insert(key(fcb));
        given[e.host] = key(fcb);
        memcpy(e.fcb, fcb, 11);
        break;
      }
    }
  }
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.fcb[0] == 0; }),
                entries.end());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return memcmp(a.fcb, b.fcb, 11) < 0; });
  return entries;
}

// Name and extension of a DOS name into the 11-byte form, '*' becoming a
// run of '?'. Returns the first character not taken.
const char* parse_name_part(const char* p, char* field, int width) {
  static const char terminators[] = "\"/\\[]:|<>+=;,. \t";
  int i = 0;
  while (*p && static_cast<unsigned char>(*p) > ' ' && !strchr(terminators, *p)) {
    if (*p == '*') {
      while (i < width) field[i++] = '?';
    } else if (i < width) {
      field[i++] = upper(*p);
    }
    p++;
  }
  return p;
}

// The 11-byte pattern of a bare file name (no drive, no directory).
void pattern_of(const char* name, char fcb[11]) {
  memset(fcb, ' ', 11);
  const char* p = parse_name_part(name, fcb, 8);
  if (*p == '.') parse_name_part(p + 1, fcb + 8, 3);
}

bool matches(const char pattern[11], const char fcb[11]) {
  for (int i = 0; i < 11; i++)
    if (pattern[i] != '?' && upper(pattern[i]) != fcb[i]) return false;
  return true;
}

bool wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The host name in dir that a DOS component stands for, or "" if none.
bool usable(const std::string& path, Entry* found, const std::string& host) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  if (found) {
    found->host = host;
    fill_stat(*found, st);
  }
  return true;
}

std::string find_component(const std::string& dir, const std::string& name, Entry* found) {
  if (name.find_first_not_of('.') == std::string::npos || wild(name)) return "";
  if (usable(join(dir, name), found, name)) return name;
  // Case-blind: host names only, no listing with aliases needed.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d))
      if (same_blind(de->d_name, name)) names.emplace_back(de->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (usable(join(dir, n), found, n)) return n;
  char fcb[11];
  std::string trimmed = name;
  if (trimmed.back() == '.' && trimmed.find('.') == trimmed.size() - 1) trimmed.pop_back();
  if (fits_83(trimmed, fcb)) {
    for (const Entry& e : list_directory(dir))
      if (memcmp(e.fcb, fcb, 11) == 0) {
        if (found) *found = e;
        return e.host;
      }
  }
  return "";
}

// A DOS name cut into drive and components.
struct Name {
  int drive = 0;
  bool absolute = false;
  std::vector<std::string> parts;
};

bool split_name(const char* text, Name& out) {
  if (!text) return false;
  const char* p = text;
  out.drive = current_drive;
  if (p[0] && p[1] == ':') {
    char d = upper(p[0]);
    if (d < 'A' || d > 'Z') return false;
    out.drive = d - 'A';
    p += 2;
  }
  if (out.drive < 0 || out.drive >= DRIVES || !drives[out.drive].mapped) return false;
  out.absolute = (*p == '\\' || *p == '/');
  std::string part;
  for (;; p++) {
    if (*p == '\\' || *p == '/' || *p == 0) {
      // Trailing blanks end a name on DOS: "phone.bk " is PHONE.BK.
      while (!part.empty() && part.back() == ' ') part.pop_back();
      if (!part.empty()) out.parts.push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      if (static_cast<unsigned char>(*p) < ' ' || *p == ':') return false;
      part += *p;
    }
  }
  return true;
}

// Resolves the directory components into host names below the root;
// leaves the last component (the file) in *last unless want_dir.
// Returns false when a directory is missing or ".." would climb out.
bool resolve_dirs(const Name& n, bool all, std::vector<std::string>& host, std::string* last) {
  const Drive& d = drives[n.drive];
  host = n.absolute ? std::vector<std::string>{} : d.cwd;
  size_t count = n.parts.size();
  if (!all) {
    if (count == 0) return false;
    count--;
    *last = n.parts.back();
  }
  for (size_t i = 0; i < count; i++) {
    const std::string& c = n.parts[i];
    if (c == ".") continue;
    if (c == "..") {
      if (host.empty()) return false;
      host.pop_back();
      continue;
    }
    if (c.find_first_not_of('.') == std::string::npos) return false;
    std::string dir = d.root;
    for (const std::string& h : host) dir = join(dir, h);
    Entry e;
    std::string h = find_component(dir, c, &e);
    if (h.empty() || !e.dir) return false;
    host.push_back(h);
  }
  return true;
}

std::string host_dir(int drive, const std::vector<std::string>& parts) {
  std::string dir = drives[drive].root;
  for (const std::string& h : parts) dir = join(dir, h);
  return dir;
}

// A file name cut into the host directory it is in and its last
// component, as given; false when the name cannot be a file's.
bool split_file(const char* text, std::string& dir, std::string& last, int* drive) {
  Name n;
  if (!split_name(text, n)) return false;
  std::vector<std::string> dirs;
  if (!resolve_dirs(n, false, dirs, &last)) return false;
  if (last.find_first_not_of('.') == std::string::npos || wild(last)) return false;
  dir = host_dir(n.drive, dirs);
  if (drive) *drive = n.drive;
  return true;
}

// A file name: host path of an existing entry (exists = true) or the
// path a new file would take. False when the name cannot be used.
bool resolve_file(const char* text, std::string& path, bool& exists, Entry* found = nullptr, int* drive = nullptr) {
  std::string dir, last;
  if (!split_file(text, dir, last, drive)) return false;
  Entry e;
  std::string h = find_component(dir, last, &e);
  exists = !h.empty();
  path = join(dir, exists ? h : last);
  if (found) *found = e;
  return true;
}

// The exact form of resolve_file: the last component is taken as the
// host name itself.
bool resolve_exact(const char* text, std::string& path, bool& exists, Entry& found) {
  std::string dir, last;
  if (!split_file(text, dir, last, nullptr)) return false;
  path = join(dir, last);
  struct stat st;
  exists = lstat(path.c_str(), &st) == 0;
  if (exists) fill_stat(found, st);
  // Only a regular file may be replaced, never a link, device or directory.
  if (exists && !S_ISREG(st.st_mode)) found.dir = true;
  return true;
}

// An absolute form of a host path, for comparing names that do not exist.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);
  std::string out = here ? join(here, path) : path;
  free(here);
  return out;
}

bool same_host_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return absolute(a) == absolute(b);
}

bool handle_free() {
  init_handles();
  for (int h : handles)
    if (h < 0) return true;
  return false;
}

int new_handle(int fd) {
  init_handles();
  for (int i = 0; i < HANDLES; i++)
    if (handles[i] < 0) {
      handles[i] = fd;
      return i + FIRST_HANDLE;
    }
  close(fd);
  return -1;
}

int fd_of(int handle) {
  init_handles();
  int i = handle - FIRST_HANDLE;
  if (i < 0 || i >= HANDLES) return -1;
  return handles[i];
}

int open_host(const std::string& path, int flags) {
  if (!handle_free()) return -1;  // before a create can truncate anything
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return new_handle(fd);
}

void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

void dos_time(time_t t, unsigned& time, unsigned& date) {
  struct tm tm;
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  time = (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2);
  date = ((std::min(tm.tm_year - 80, 127)) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday;
}

uint8_t attribute(const Entry& e) { return e.dir ? 0x10 : (e.read_only ? 0x01 : 0x00); }

bool search_matches(const Search& s, const Entry& e) {
  if (matches(s.pattern, e.fcb)) return true;
  return !s.literal.empty() && s.literal == e.host;
}

int fcb_step() {
  Search& s = fcb_search;
  while (s.active && s.next < s.entries.size()) {
    const Entry& e = s.entries[s.next++];
    if (e.dir || !search_matches(s, e)) continue;
    if (!dta) return 0xFF;
    memset(dta, 0, FCB_DTA_SIZE);
    dta[0] = static_cast<uint8_t>(s.drive + 1);
    uint8_t* entry = dta + 1;
    memcpy(entry, e.fcb, 11);
    entry[11] = attribute(e);
    unsigned time, date;
    dos_time(e.mtime, time, date);
    put16(entry + 22, time);
    put16(entry + 24, date);
    put32(entry + 28, e.size);
    return 0;
  }
  s.active = false;
  return 0xFF;
}

int find_attributes = 0;

int find_step() {
  Search& s = find_search;
  while (s.active && s.next < s.entries.size()) {
    const Entry& e = s.entries[s.next++];
    if (e.dir && !(find_attributes & 0x10)) continue;
    if (!search_matches(s, e)) continue;
    if (!dta) return -1;
    memset(dta, 0, FIND_DTA_SIZE);
    dta[21] = attribute(e);
    unsigned time, date;
    dos_time(e.mtime, time, date);
    put16(dta + 22, time);
    put16(dta + 24, date);
    put32(dta + 26, e.size);
    std::string shown = e.host == "." || e.host == ".." ? e.host : display(e.fcb);
    memcpy(dta + 30, shown.c_str(), std::min<size_t>(shown.size(), 12));
    return 0;
  }
  s.active = false;
  return -1;
}

}  // namespace

// ---- files by handle ----

int dos_create(const char* name) {
  std::string path;
  bool exists;
  Entry e;
  if (!resolve_file(name, path, exists, &e)) return -1;
  if (exists && (e.dir || e.read_only)) return -1;
  // A new name is made new: never through a dangling link or onto a device.
  return open_host(path, exists ? O_RDWR | O_TRUNC : O_RDWR | O_CREAT | O_EXCL);
}

int dos_open(const char* name, int mode) {
  static const int flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  if (mode < 0 || mode > 2) return -1;
  std::string path;
  bool exists;
  Entry e;
  if (!resolve_file(name, path, exists, &e) || !exists) return -1;
  if (mode != 0 && e.read_only) return -1;
  return open_host(path, flags[mode]);
}

int dos_close(int handle) {
  int fd = fd_of(handle);
  if (fd < 0) return -1;
  handles[handle - FIRST_HANDLE] = -1;
  return close(fd) == 0 ? 0 : -1;
}

int dos_read(int handle, void* buffer, int count) {
  int fd = fd_of(handle);
  if (fd < 0 || count < 0 || (!buffer && count > 0)) return -1;
  int total = 0;
  while (total < count) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + total, count - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return total > 0 ? total : -1;
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int dos_write(int handle, const void* buffer, int count) {
  int fd = fd_of(handle);
  if (fd < 0 || count < 0 || (!buffer && count > 0)) return -1;
  if (count == 0) {
    // A write of nothing sets the end of the file at the current position.
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(fd, at) != 0) return -1;
    return 0;
  }
  int total = 0;
  while (total < count) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + total, count - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  return total > 0 ? total : -1;
}

long dos_seek(int handle, long offset, int whence) {
  static const int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  int fd = fd_of(handle);
  if (fd < 0 || whence < 0 || whence > 2) return -1;
  off_t at = lseek(fd, offset, whences[whence]);
  return at < 0 ? -1 : static_cast<long>(at);
}

int dos_delete(const char* name) {
  std::string path;
  bool exists;
  Entry e;
  if (!resolve_file(name, path, exists, &e) || !exists || e.dir || e.read_only) return -1;
  return unlink(path.c_str()) == 0 ? 0 : -1;
}

int dos_rename(const char* from, const char* to) {
  std::string from_path, to_path;
  bool from_exists, to_exists;
  int from_drive, to_drive;
  if (!resolve_file(from, from_path, from_exists, nullptr, &from_drive) || !from_exists) return -1;
  if (!resolve_file(to, to_path, to_exists, nullptr, &to_drive) || to_exists) return -1;
  if (from_drive != to_drive) return -1;
  // link+unlink never replaces an existing target; directories need rename.
  struct stat st;
  if (stat(from_path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    if (access(to_path.c_str(), F_OK) == 0) return -1;
    return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
  }
  if (link(from_path.c_str(), to_path.c_str()) == 0) {
    unlink(from_path.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // File systems without hard links.
  if (access(to_path.c_str(), F_OK) == 0) return -1;
  return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
}

// ---- file control blocks and searches ----

int dos_parse_fcb(const char* text, Fcb* fcb, int options, const char** end) {
  const char* p = text ? text : "";
  while (*p == ' ' || *p == '\t') p++;
  if (options & 1) {
    if (*p && strchr(":.;,=+", *p)) p++;
    while (*p == ' ' || *p == '\t') p++;
  }
  int result = 0;
  if (p[0] && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    int d = upper(p[0]) - 'A';
    fcb->drive = static_cast<uint8_t>(d + 1);
    if (d >= DRIVES || !drives[d].mapped) result = 0xFF;
    p += 2;
  } else if (!(options & 2)) {
    fcb->drive = 0;
  }
  char name[8], ext[3];
  memset(name, ' ', 8);
  memset(ext, ' ', 3);
  const char* q = parse_name_part(p, name, 8);
  bool have_name = q != p;
  p = q;
  bool have_ext = false;
  if (*p == '.') {
    q = parse_name_part(p + 1, ext, 3);
    have_ext = true;
    p = q;
  }
  if (have_name || !(options & 4)) memcpy(fcb->name, name, 8);
  if (have_ext || !(options & 8)) memcpy(fcb->ext, ext, 3);
  if (result == 0) {
    for (int i = 0; i < 8; i++)
      if (fcb->name[i] == '?') result = 1;
    for (int i = 0; i < 3; i++)
      if (fcb->ext[i] == '?') result = 1;
  }
  if (end) *end = p;
  return result;
}

void dos_set_dta(void* area) { dta = static_cast<uint8_t*>(area); }

int dos_search_first(Fcb* fcb) {
  Search& s = fcb_search;
  s = Search();
  if (!fcb) return 0xFF;
  int drive = fcb->drive == 0 ? current_drive : fcb->drive - 1;
  if (drive < 0 || drive >= DRIVES || !drives[drive].mapped) return 0xFF;
  s.drive = drive;
  memcpy(s.pattern, fcb->name, 8);
  memcpy(s.pattern + 8, fcb->ext, 3);
  s.entries = list_directory(host_dir(drive, drives[drive].cwd));
  s.active = true;
  return fcb_step();
}

int dos_search_next(Fcb*) { return fcb_step(); }

int dos_find_first(const char* pattern, int attributes) {
  Search& s = find_search;
  s = Search();
  find_attributes = attributes;
  Name n;
  if (!split_name(pattern, n) || n.parts.empty()) return -1;
  std::string last = n.parts.back();
  std::vector<std::string> dirs;
  Name parent = n;
  parent.parts.pop_back();
  if (!resolve_dirs(parent, true, dirs, nullptr)) return -1;
  std::string dir = host_dir(n.drive, dirs);
  s.drive = n.drive;
  s.entries = list_directory(dir);
  if (!dirs.empty()) {
    // Below the root a directory lists itself and its parent first.
    Entry self, up;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
      self.host = ".";
      fill_stat(self, st);
      memset(self.fcb, ' ', 11);
      self.fcb[0] = '.';
      up = self;
      up.host = "..";
      up.fcb[1] = '.';
      s.entries.insert(s.entries.begin(), {self, up});
    }
  }
  if (last == "." || last == "..") {
    memset(s.pattern, ' ', 11);
    memcpy(s.pattern, last.data(), last.size());
  } else if (wild(last)) {
    pattern_of(last.c_str(), s.pattern);
  } else {
    // A plain name finds the one entry it opens, never a cut-short 8.3 name.
    memset(s.pattern, 0, 11);
    s.literal = find_component(dir, last, nullptr);
  }
  s.active = true;
  return find_step();
}

int dos_find_next() { return find_step(); }

// ---- directories and drives ----

int dos_chdir(const char* path) {
  Name n;
  if (!split_name(path, n)) return -1;
  if (n.parts.empty() && !n.absolute) return -1;
  std::vector<std::string> dirs;
  if (!resolve_dirs(n, true, dirs, nullptr)) return -1;
  drives[n.drive].cwd = dirs;
  return 0;
}

int dos_getcwd(int drive, char* buffer, int size) {
  int d = drive == 0 ? current_drive : drive - 1;
  if (d < 0 || d >= DRIVES || !drives[d].mapped || !buffer || size <= 0) return -1;
  std::string text;
  std::string dir = drives[d].root;
  for (const std::string& h : drives[d].cwd) {
    std::string shown = upper(h);
    for (const Entry& e : list_directory(dir))
      if (e.host == h) shown = display(e.fcb);
    if (!text.empty()) text += '\\';
    text += shown;
    dir = join(dir, h);
  }
  if (static_cast<int>(text.size()) >= size) return -1;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

int dos_select_disk(int drive) {
  if (drive < 0 || drive >= DRIVES || !drives[drive].mapped) return -1;
  current_drive = drive;
  return DRIVES;
}

int dos_current_disk() { return current_drive; }

long long dos_disk_free(int drive) {
  int d = drive == 0 ? current_drive : drive - 1;
  if (d < 0 || d >= DRIVES || !drives[d].mapped) return -1;
  struct statvfs st;
  if (statvfs(drives[d].root.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

// ---- host side ----

int dos_map_drive(int drive, const char* host_directory) {
  if (drive < 0 || drive >= DRIVES || !host_directory) return -1;
  char* real = realpath(host_directory, nullptr);
  if (!real) return -1;
  struct stat st;
  bool ok = stat(real, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok) {
    drives[drive].mapped = true;
    drives[drive].root = real;
    drives[drive].cwd.clear();
  }
  free(real);
  return ok ? 0 : -1;
}

void dos_reset() {
  init_handles();
  for (int& h : handles)
    if (h >= 0) {
      close(h);
      h = -1;
    }
  for (Drive& d : drives) d = Drive();
  fcb_search = Search();
  find_search = Search();
  aliases.clear();
  dta = default_dta;
  current_drive = 0;
  char* here = getcwd(nullptr, 0);
  if (here) {
    dos_map_drive(0, here);
    free(here);
  }
}

int dos_host_path(const char* name, char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  std::string path;
  Name n;
  if (!split_name(name, n)) return -1;
  std::vector<std::string> dirs;
  std::string last;
  bool is_dir_name = n.parts.empty() || n.parts.back() == "." || n.parts.back() == "..";
  if (is_dir_name) {
    if (!resolve_dirs(n, true, dirs, nullptr)) return -1;
    path = host_dir(n.drive, dirs);
  } else {
    bool exists;
    if (!resolve_file(name, path, exists)) return -1;
  }
  if (static_cast<int>(path.size()) >= size) return -1;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int dos_host_path_exact(const char* name, char* buffer, int size) {
  std::string path;
  bool exists;
  Entry e;
  if (!buffer || size <= 0 || !resolve_exact(name, path, exists, e)) return -1;
  if (static_cast<int>(path.size()) >= size) return -1;
  memcpy(buffer, path.c_str(), path.size() + 1);
  if (!exists) return 0;
  return e.dir || e.read_only ? -1 : 1;
}

int dos_create_exact(const char* name) {
  std::string path;
  bool exists;
  Entry e;
  if (!resolve_exact(name, path, exists, e) || exists) return -1;
  return open_host(path, O_RDWR | O_CREAT | O_EXCL);
}

int dos_rename_exact(const char* from, const char* to) {
  std::string from_path, to_path;
  bool from_exists, to_exists;
  Entry from_entry, to_entry;
  if (!resolve_exact(from, from_path, from_exists, from_entry) || !from_exists || from_entry.dir) return -1;
  if (!resolve_exact(to, to_path, to_exists, to_entry)) return -1;
  if (to_exists && (to_entry.dir || to_entry.read_only)) return -1;
  return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
}

void dos_hold_host_file(const char* host_path) {
  if (host_path && *host_path) held_files.push_back(absolute(host_path));
}

int dos_file_held(const char* host_path, const char* const* names) {
  if (!host_path) return 0;
  std::string target = host_path;
  for (const std::string& h : held_files)
    if (same_host_file(target, h)) return 1;
  for (; names && *names; names++) {
    std::string path;
    bool exists;
    if (resolve_file(*names, path, exists) && same_host_file(target, path)) return 1;
  }
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return 0;
  init_handles();
  for (int fd : handles) {
    struct stat open_st;
    if (fd >= 0 && fstat(fd, &open_st) == 0 && open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino) return 1;
  }
  return 0;
}

int dos_open_program_file(const char* name) {
  if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || strcmp(name, "..") == 0 ||
      strcmp(name, ".") == 0)
    return -1;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  std::string self = exe;
  size_t slash = self.rfind('/');
  std::string dir = self.substr(0, slash == std::string::npos ? 0 : slash);
  std::string program = self.substr(slash + 1);
  std::vector<std::string> places = {dir, dir + "/../share/" + program, dir + "/../share/kiv"};
  for (const std::string& place : places) {
    std::string h = find_component(place, name, nullptr);
    if (h.empty()) continue;
    int handle = open_host(join(place, h), O_RDONLY);
    if (handle >= 0) return handle;
  }
  return -1;
}
