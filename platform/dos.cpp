// DOS drives and names on the host: current directories, name resolution, 8.3 aliases, exact names.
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
#include "platform/dos.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_parts.h"

namespace dos {

Drive drives[DRIVES];
int current_drive = 0;

namespace {

// Aliases handed out, per host directory: host name -> 11-byte alias.
// An alias stays with its host name for the whole run and is never given
// to another, so a list taken earlier cannot reach the wrong file.
std::map<std::string, std::map<std::string, std::string>> aliases;

bool is_dos_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return strchr("$%'-_@~`!(){}^#&", c) != nullptr && c != 0;
}

bool same_blind(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (upper(a[i]) != upper(b[i])) return false;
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

std::string key(const char fcb[11]) { return std::string(fcb, 11); }

bool usable(const std::string& path, Entry* found, const std::string& host) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  if (found) {
    found->host = host;
    fill_stat(*found, st);
  }
  return true;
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

}  // namespace

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = upper(c);
  return r;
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

bool wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The host name in dir that a DOS component stands for, or "" if none.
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

// A file name: host path of an existing entry (exists = true) or the
// path a new file would take. False when the name cannot be used.
bool resolve_file(const char* text, std::string& path, bool& exists, Entry* found, int* drive) {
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

void forget_aliases() { aliases.clear(); }

}  // namespace dos

using namespace dos;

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
  close_handles();
  for (Drive& d : drives) d = Drive();
  forget_searches();
  forget_aliases();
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

int dos_remote_name(const char* remote, int length, int max, char* local, int size) {
  int start = length;
  while (start > 0 && remote[start - 1] != '/' && remote[start - 1] != '\\' && remote[start - 1] != ':') start--;
  int n = length - start;
  // A leading dot covers "." and ".." and keeps hidden files out.
  bool bad = n == 0 || n > max || n >= size || remote[start] == '.';
  int out = 0;
  for (int i = start; i < length && out < size - 1; i++) {
    uint8_t c = static_cast<uint8_t>(remote[i]);
    if (c == '*' || c == '?') bad = true;
    if (c < 0x20 || c == 0x7F) {
      bad = true;
      c = '?';
    }
    local[out++] = static_cast<char>(c);
  }
  if (size > 0) local[out] = 0;
  return bad ? -1 : 0;
}
