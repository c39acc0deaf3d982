// A pseudo-terminal pair standing in for a serial device: the program
// opens path (the slave), the test plays the far end on master.
#pragma once
#include <string>

struct PtyPair {
  int master = -1, slave = -1;
  std::string path;  // /dev/pts/N; empty when none could be made
  PtyPair();
  ~PtyPair();
  std::string number() const { return path.substr(path.rfind('/') + 1); }
};

// What arrives on fd until text is among it or ms pass.
std::string read_until(int fd, const std::string& text, int ms = 5000);
