/*
 * Gives a test its own directory under /tmp, with whole-file reads and writes by names relative to
 * it.
 */
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

ScratchDir::ScratchDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp fills in the X's in place, so it needs the string's writable buffer.
  path = mkdtemp(tmpl.data());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!::testing::Test::HasFailure()) fs::remove_all(path, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::error_code ec;
  fs::create_directories(fs::path(at(name)).parent_path(), ec);
  std::ofstream f(at(name), std::ios::binary);
  f << bytes;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream f(at(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool ScratchDir::wait_file(const std::string& name, int timeout_ms) const {
  // Time is counted in sleeps of 20 ms: a timeout of 100 gives five looks, and 0 gives none.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (fs::exists(at(name))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
