// DOS files by handle: create, open, read, write, seek, close, delete, rename, held files, free space.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_parts.h"

namespace dos {
namespace {

// Slot i holds the host descriptor behind handle i + FIRST_HANDLE, and a negative value marks a
// free slot. Names become paths through resolve_file or resolve_exact, open_host turns a path into
// a filled slot, and reads, writes, seeks and closes get back to the descriptor through fd_of.
int handles[HANDLES];
bool handles_ready = false;
// Host files the platform holds (dos_hold_host_file).
std::vector<std::string> held_files;

// Static storage starts as zeros, and 0 is a valid descriptor, so the slots must be set to -1
// before the table is first used.
void init_handles() {
  if (handles_ready) return;
  for (int& h : handles) h = -1;
  handles_ready = true;
}

// An absolute form of a host path, for comparing names that do not exist.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);
  // Only text is joined: links and ".." stay as they are. When getcwd fails the path stays
  // relative.
  std::string out = here ? join(here, path) : path;
  free(here);
  return out;
}

bool same_host_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode together identify a file, so hard links and symbolic links to it match as
  // well. The path texts are compared only when either stat fails.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return absolute(a) == absolute(b);
}

bool handle_free() {
  init_handles();
  for (int h : handles)
    if (h < 0) return true;
  return false;
}

// Takes over fd: it ends up in the lowest free slot, or is closed when the table is full, so the
// caller must not close it after a failure.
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

// Gives -1 both for a number outside the table and for a closed handle, because free slots hold -1
// themselves.
int fd_of(int handle) {
  init_handles();
  int i = handle - FIRST_HANDLE;
  if (i < 0 || i >= HANDLES) return -1;
  return handles[i];
}

int open_host(const std::string& path, int flags) {
  if (!handle_free()) return -1;  // before a create can truncate anything
  int fd;
  // O_CLOEXEC keeps the descriptor out of programs started later by exec.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  // Tested on the open descriptor, so the answer is about the very file that was opened. A
  // directory can be opened for reading and is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return new_handle(fd);
}

}  // namespace

void close_handles() {
  init_handles();
  for (int& h : handles)
    if (h >= 0) {
      close(h);
      h = -1;
    }
}

}  // namespace dos

using namespace dos;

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
  // read_only reflects the owner's write bit, so the open is refused even for a user whom the host
  // would let write.
  if (mode != 0 && e.read_only) return -1;
  return open_host(path, flags[mode]);
}

int dos_close(int handle) {
  int fd = fd_of(handle);
  if (fd < 0) return -1;
  // The slot is freed before close reports its result: even after a failure the handle is gone,
  // and a reused descriptor number cannot be closed through it.
  handles[handle - FIRST_HANDLE] = -1;
  return close(fd) == 0 ? 0 : -1;
}

int dos_read(int handle, void* buffer, int count) {
  int fd = fd_of(handle);
  if (fd < 0 || count < 0 || (!buffer && count > 0)) return -1;
  int total = 0;
  // Short reads are continued until count or the end of the file: asked for 100 with 60 left, the
  // loop gets 60, then 0, and returns 60. An error after some bytes still returns those bytes.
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
    // This can also lengthen the file: at position 100 in a 40-byte file, the size becomes 100 and
    // the gap reads as zeros.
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
  // A partial write returns its count, so callers must compare it with what they asked for; -1
  // means that nothing was written.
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
  // The read_only test is needed because unlink looks at the directory's permissions, not at the
  // file's own write bit.
  if (!resolve_file(name, path, exists, &e) || !exists || e.dir || e.read_only) return -1;
  return unlink(path.c_str()) == 0 ? 0 : -1;
}

int dos_rename(const char* from, const char* to) {
  std::string from_path, to_path;
  bool from_exists, to_exists;
  int from_drive, to_drive;
  if (!resolve_file(from, from_path, from_exists, nullptr, &from_drive) || !from_exists) return -1;
  // The target is looked up case-blind and by alias too, so a new name that differs from the old
  // only in case counts as existing and fails.
  if (!resolve_file(to, to_path, to_exists, nullptr, &to_drive) || to_exists) return -1;
  if (from_drive != to_drive) return -1;
  // link+unlink never replaces an existing target; directories need rename.
  struct stat st;
  if (stat(from_path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    if (access(to_path.c_str(), F_OK) == 0) return -1;
    return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
  }
  // link tests and creates in one step, so a target that appears after the lookup above is kept.
  if (link(from_path.c_str(), to_path.c_str()) == 0) {
    unlink(from_path.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // File systems without hard links.
  if (access(to_path.c_str(), F_OK) == 0) return -1;
  return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
}

long long dos_disk_free(int drive) {
  int d = drive == 0 ? current_drive : drive - 1;
  if (d < 0 || d >= DRIVES || !drives[d].mapped) return -1;
  struct statvfs st;
  if (statvfs(drives[d].root.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
  // first: 2,000,000 blocks of 4096 bytes make 8,192,000,000, too much for 32 bits.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

int dos_create_exact(const char* name) {
  std::string path;
  bool exists;
  Entry e;
  // resolve_exact uses lstat, so even a dangling link counts as present; O_EXCL covers a name that
  // appears after this test.
  if (!resolve_exact(name, path, exists, e) || exists) return -1;
  return open_host(path, O_RDWR | O_CREAT | O_EXCL);
}

int dos_rename_exact(const char* from, const char* to) {
  std::string from_path, to_path;
  bool from_exists, to_exists;
  Entry from_entry, to_entry;
  // The dir flag is also set for links and devices, so only a regular file can be moved.
  if (!resolve_exact(from, from_path, from_exists, from_entry) || !from_exists || from_entry.dir) return -1;
  if (!resolve_exact(to, to_path, to_exists, to_entry)) return -1;
  if (to_exists && (to_entry.dir || to_entry.read_only)) return -1;
  // rename replaces the target in one step, and fails when the two paths are on different file
  // systems.
  return ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : -1;
}

void dos_hold_host_file(const char* host_path) {
  // Made absolute at registration, so a later change of the working directory does not alter which
  // file is meant. The file need not exist yet.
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
  // A missing target has no inode to compare with the open files, so only the two name checks
  // above can report it as held.
  if (stat(target.c_str(), &st) != 0) return 0;
  init_handles();
  for (int fd : handles) {
    struct stat open_st;
    // Comparing inodes finds an open file even if it was renamed after opening or is reached
    // through another link.
    if (fd >= 0 && fstat(fd, &open_st) == 0 && open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino) return 1;
  }
  return 0;
}

int dos_open_program_file(const char* name) {
  if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || strcmp(name, "..") == 0 || strcmp(name, ".") == 0)
    return -1;
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for the NUL written below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  std::string self = exe;
  size_t slash = self.rfind('/');
  std::string dir = self.substr(0, slash == std::string::npos ? 0 : slash);
  std::string program = self.substr(slash + 1);
  // For /opt/x/bin/prog the places are /opt/x/bin, /opt/x/bin/../share/prog and
  // /opt/x/bin/../share/kiv; the last does not depend on what the executable is called.
  std::vector<std::string> places = {dir, dir + "/../share/" + program, dir + "/../share/kiv"};
  for (const std::string& place : places) {
    std::string h = find_component(place, name, nullptr);
    if (h.empty()) continue;
    // find_component may return a directory, which open_host refuses; the search then goes on to
    // the next place.
    int handle = open_host(join(place, h), O_RDONLY);
    if (handle >= 0) return handle;
  }
  return -1;
}
