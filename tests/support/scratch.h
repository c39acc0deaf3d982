// A scratch directory for a test, and whether a peer program is installed.
#pragma once
#include <string>

// True when the program is on PATH.
bool have_program(const char* name);

// A new directory under /tmp named after prefix; removed at the end unless
// the test failed (kept to look at).
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const char* prefix);
  ~ScratchDir();
  std::string at(const std::string& name) const { return path + "/" + name; }
  // Writes a file, making the directories it needs.
  void write(const std::string& name, const std::string& bytes) const;
  // A file's contents; empty when it cannot be read.
  std::string read(const std::string& name) const;
  // Waits for a file to appear (one a peer writes when it is done).
  bool wait_file(const std::string& name, int timeout_ms) const;
};
