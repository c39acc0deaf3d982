// Shared pieces of the fuzz targets: the scripted devices holding one
// input, a keyboard that ends when its keys are used up, a drive, the
// input cut in parts, and checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/scripted.h"

// Fresh scripted devices: the remote has sent remote and hung up, so a
// wait for more ends at once; the keyboard holds keys and, once they are
// taken, ends (every wait for a key then finds none at once).
Scripted& script_devices(const std::string& remote, const std::string& keys = "");

// Fresh scripted devices with a remote that answers: the input is cut in
// chunks (two bytes of length, low first, then that many bytes; the last
// chunk takes what is left). The first has arrived at the start; the next
// arrives when the program sends a byte once the remote's bytes have all
// been read (or dropped), so an empty chunk is a remote that waits for the
// next reply in silence. Once the last has arrived the line is gone.
Scripted& script_peer(const std::string& input, const std::string& keys = "");

// Drive A: for one input, mapped and current: a directory made once per
// process under $TMPDIR (else /tmp), emptied for every input and removed
// at exit. (A tmpfs for TMPDIR keeps the file system out of the run time.)
struct FuzzDrive {
  std::string path;
  FuzzDrive();
  ~FuzzDrive();
  void write(const std::string& name, const std::string& bytes) const;
};

// True when everything under dir is a plain file directly inside it: the
// names a remote sent stayed in the directory they were received into.
bool only_plain_files(const std::string& dir);

// Ends a run on scripted devices: restores the platform's devices. With
// FUZZ_SHOW set in the environment it first prints what the program sent
// to the line and to the screen (to see what a seed reaches).
void finish_run();

// The input as text.
inline std::string input_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Cuts the first line off text and returns it without its LF.
std::string take_line(std::string& text);

// A finding: the check that failed, then abort (libFuzzer reports it).
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      abort();                                                                       \
    }                                                                                \
  } while (0)
