// Scripted devices for tests: a remote that is a byte queue, a keyboard
// that is a key queue, a screen and a printer that record what they get.
// Time never passes for real: waits advance a counter and run the hooks.
#pragma once
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/devices.h"

struct Scripted {
  std::string remote;                              // bytes the remote has sent, not yet read
  std::string sent;                                // bytes the program sent to the modem
  std::string keys;                                // keys not yet read
  std::string screen;                              // bytes written to the console
  std::string printed;                             // bytes written to the printer
  std::vector<std::pair<uint8_t, uint8_t>> ports;  // port writes
  uint8_t config[AUX_CONFIG_SIZE] = {0, 0, 0, 0, 11, 0, 0x4C};
  long long waited_us = 0;  // counted time that passed
  int last_wake = 0;        // wake_on_input of the latest wait
  int flushes = 0;          // modem_flush calls
  bool line_gone = false;   // the status word says STATUS_LINE_GONE
  // Called after each byte the program sends (the remote's answer).
  std::function<void(Scripted&, uint8_t)> on_send;
  // Called at each wait, before time passes (e.g. to deliver more data).
  std::function<void(Scripted&, long)> on_wait;
  // Port reads; by default 0.
  std::function<uint8_t(uint8_t)> on_port_in;
  // Keys that appear only once the given amount of counted time passed.
  std::vector<std::pair<long long, std::string>> timed_remote;
};

// Installs the scripted devices (and a fresh Scripted) and returns it.
// uninstall_scripted restores the platform's devices.
Scripted& install_scripted();
void uninstall_scripted();
Scripted& scripted();

// A temporary directory mapped as drive A: (and made current); removed
// by the destructor.
struct TempDrive {
  std::string path;
  TempDrive();
  ~TempDrive();
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
};

// Lowers this process's file-size limit to the given bytes until
// destroyed; SIGXFSZ is ignored meanwhile, so a write past the limit
// fails (EFBIG) as on a full disk.
struct FileSizeLimit {
  rlimit saved{};
  void (*saved_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
};
