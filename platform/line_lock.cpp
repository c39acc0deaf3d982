// Serial device locks: the UUCP lock file (our pid, ten characters
// right-aligned and a newline) and the holder of a device's flock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/line_serial.h"

namespace line {

namespace {

bool writable_dir(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

// The pid a lock file names (ASCII, or the old four-byte binary form,
// told apart by the NUL of its top byte); 0 when it names none.
pid_t lock_owner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n == 4 && memchr(text, 0, 4)) {
    int binary;
    memcpy(&binary, text, 4);
    return binary > 0 ? binary : 0;
  }
  long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string lock_directory(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  for (const char* dir : {"/run/lock", "/var/lock"})
    if (writable_dir(dir)) return dir;
  return "";
}

int lock_take(const std::string& real_device, const std::string& shown, const std::string& dir, char* lock_path,
              size_t size, std::string& error, std::string& note) {
  lock_path[0] = 0;
  if (dir.empty()) return 0;
  std::string name = real_device.substr(real_device.rfind('/') + 1);
  std::string path = dir + "/LCK.." + name;
  if (path.size() >= size) return 0;
  char content[16];
  snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
  // Written whole under a name of our own, then linked into place: a
  // reader never sees a half-written lock.
  std::string scratch = dir + "/LTMP." + std::to_string(getpid());
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot write a lock in " + dir + ": " + strerror(errno);
      return -1;
    }
    bool written = write(fd, content, 11) == 11;
    ::close(fd);
    int linked = written ? link(scratch.c_str(), path.c_str()) : -1;
    int e = errno;
    unlink(scratch.c_str());
    if (linked == 0) {
      snprintf(lock_path, size, "%s", path.c_str());
      return 0;
    }
    if (!written || e != EEXIST) {
      error = "cannot write the lock " + path + ": " + strerror(e);
      return -1;
    }
    pid_t owner = lock_owner(path);
    if (owner == getpid()) {
      snprintf(lock_path, size, "%s", path.c_str());
      return 0;
    }
    if (owner > 0 && alive(owner)) {
      error = shown + " is in use by pid " + std::to_string(owner) + " (" + path + ")";
      return -1;
    }
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
      error = "cannot remove the stale lock " + path + ": " + strerror(errno);
      return -1;
    }
    note = "removed the stale lock " + path + (owner > 0 ? " of pid " + std::to_string(owner) : std::string());
  }
  error = "cannot take the lock " + path;
  return -1;
}

void lock_drop(char* lock_path) {
  if (!lock_path[0]) return;
  unlink(lock_path);
  lock_path[0] = 0;
}

pid_t flock_holder(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return 0;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": pid, then the
  // device holding the inode (hex major:minor) and the inode.
  std::ifstream locks("/proc/locks");
  std::string row;
  while (std::getline(locks, row)) {
    std::istringstream words(row);
    std::string number, type, advisory, mode, where;
    long pid = 0;
    if (!(words >> number >> type) || type != "FLOCK") continue;
    if (!(words >> advisory >> mode >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    if (sscanf(where.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino && pid != getpid())
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace line
