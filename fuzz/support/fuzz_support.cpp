/*
 * Sets up the surroundings one input runs in: scripted devices whose hooks hand out the remote's
 * bytes and end the keyboard, and an emptied directory mapped as drive A:. script_peer starts from
 * script_devices and adds a send hook that releases the next chunk. The unsent chunks and the
 * directory's path are kept at file level, so runs cannot overlap. finish_run comes last, since it
 * reads the scripted devices before it uninstalls them.
 */
#include "fuzz/support/fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dos.h"

namespace {
constexpr long long DAY_US = 24LL * 3600 * 1000000;

// A wait for a key with none left: the scripted keyboard gives up after a
// day of counted time; let that day pass in one step.
void keyboard_ends(Scripted& s, long) {
  // Waits that do not listen for keys are left alone, and a count already past the day is not
  // pulled back.
  if (s.keys.empty() && (s.last_wake & WAKE_KEYS) && s.waited_us <= DAY_US) s.waited_us = DAY_US + 1;
}

// What the answering remote has still to send.
std::string peer_rest;

std::string next_chunk() {
  size_t length = peer_rest.size();
  size_t start = 0;
  if (peer_rest.size() >= 2) {
    // The bytes 2C 01 ask for 300. substr cuts that to what is left, so the erase below goes by
    // the chunk's real size; a single leftover byte is data, not a length.
    length = static_cast<uint8_t>(peer_rest[0]) | static_cast<uint8_t>(peer_rest[1]) << 8;
    start = 2;
  }
  std::string chunk = peer_rest.substr(start, length);
  peer_rest.erase(0, start + chunk.size());
  return chunk;
}

void deliver(Scripted& s) {
  if (!s.remote.empty()) return;
  s.remote = next_chunk();
  s.line_gone = peer_rest.empty();
}
}  // namespace

Scripted& script_peer(const std::string& input, const std::string& keys) {
  Scripted& s = script_devices("", keys);
  peer_rest = input;
  deliver(s);
  s.on_send = [](Scripted& sc, uint8_t) { deliver(sc); };
  return s;
}

Scripted& script_devices(const std::string& remote, const std::string& keys) {
  Scripted& s = install_scripted();
  s.remote = remote;
  s.keys = keys;
  s.line_gone = true;
  s.on_wait = keyboard_ends;
  return s;
}

std::string take_line(std::string& text) {
  size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  // Without an LF the whole text is the line; npos + 1 would wrap to 0 and erase nothing, leaving
  // the same bytes for the next part.
  text.erase(0, end == std::string::npos ? text.size() : end + 1);
  return line;
}

bool only_plain_files(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  // A directory that cannot be opened gives a loop with no entries, so only the error code makes
  // the answer false.
  return !ec;
}

namespace {
std::string drive_directory;

void remove_drive_directory() {
  std::error_code ec;
  std::filesystem::remove_all(drive_directory, ec);
}
}  // namespace

FuzzDrive::FuzzDrive() {
  if (drive_directory.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivfuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    drive_directory = pattern;
    atexit(remove_drive_directory);
  }
  path = drive_directory;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(entry.path(), ec);
  dos_reset();
  dos_map_drive(0, path.c_str());
  dos_select_disk(0);
}

FuzzDrive::~FuzzDrive() { dos_reset(); }

void FuzzDrive::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(path + "/" + name, std::ios::binary);
  f << bytes;
}

namespace {
void show(const char* what, const std::string& bytes) {
  fprintf(stderr, "%s (%zu bytes): ", what, bytes.size());
  for (unsigned char c : bytes) {
    if (c >= ' ' && c < 0x7F && c != '\\')
      fputc(c, stderr);
    else
      fprintf(stderr, "\\x%02X", c);
  }
  fputc('\n', stderr);
}
}  // namespace

void finish_run() {
  if (getenv("FUZZ_SHOW")) {
    show("line", scripted().sent);
    show("screen", scripted().screen);
  }
  uninstall_scripted();
}
