// DOS directory searches: FCB parsing, FCB search first/next, find first/next (4Eh/4Fh), the DTA.
//
// Searches list a directory in the order of the 11-byte DOS names (blank
// padded name and extension), directories ("." and ".." included below
// the root) only for a handle search asking for them. A search works on
// a snapshot taken at its first call.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_parts.h"

namespace dos {
namespace {

struct Search {
  std::vector<Entry> entries;
  size_t next = 0;
  int drive = 0;  // 0 = A
  char pattern[11];
  std::string literal;  // host name a plain (non-wild) name stands for
  bool active = false;
};

uint8_t default_dta[128];
uint8_t* dta = default_dta;
Search fcb_search;
Search find_search;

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

void forget_searches() {
  fcb_search = Search();
  find_search = Search();
  dta = default_dta;
}

}  // namespace dos

using namespace dos;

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
