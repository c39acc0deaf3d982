// Serial devices as the line: the --serial= settings, the device locks,
// and the list of devices for --help (platform internal).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace line {

// How a serial device is opened and kept; set before the line opens.
struct SerialOptions {
  bool lock = true;      // lock file and flock; off: neither, nor TIOCEXCL
  std::string lock_dir;  // the UUCP lock directory; empty: /run/lock, else /var/lock
  bool reopen = true;    // a device that goes away is waited for and reopened
  bool rtscts = false;   // hardware flow control
  bool modem = false;    // modem control: CLOCAL off, the carrier's loss is the line gone
  bool dtr_off = false;  // DTR never raised (boards that reset on it)
  bool rts_off = false;  // RTS never raised
  char pulse = 0;        // 'd' or 'r': DTR or RTS off for PULSE_US right after the first open
};
extern SerialOptions serial_options;
constexpr long long PULSE_US = 100000;

// Takes --serial=WORD,WORD...; 0, or -1 with error naming the bad word.
int serial_set_options(const std::string& list, std::string& error);
// "Serial devices here: ..." (one line, from sysfs and /dev/serial/by-id;
// nothing is opened).
std::string serial_devices_present();

// Locks (line_lock.cpp). The lock directory to use: the chosen one, else
// the first writable of /run/lock and /var/lock; empty when none.
std::string lock_directory(const std::string& chosen);
// Takes DIR/LCK..NAME for the device (NAME its real node's last path
// component) with our pid; a lock of a dead process is removed (note
// says so). 0, or -1 with error naming the holder; lock_path receives the
// file's name (empty when no directory was usable).
int lock_take(const std::string& real_device, const std::string& shown, const std::string& dir, char* lock_path,
              size_t size, std::string& error, std::string& note);
// Removes the lock file (async-signal-safe) and empties lock_path.
void lock_drop(char* lock_path);
// The pid holding a flock on the file of fd (from /proc/locks), 0 if unknown.
pid_t flock_holder(int fd);

}  // namespace line
