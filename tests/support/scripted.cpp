/*
 * Replaces the program's device entry points with functions working on an in-memory Scripted
 * object, so code under test needs no real line, keyboard or printer. Time is counted, not spent:
 * s_wait adds the requested microseconds to waited_us, and release_timed then moves the bytes that
 * are due into remote. install_scripted must come first, as the handlers work through current;
 * uninstall_scripted puts the saved entries back.
 */
#include "tests/support/scripted.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dos.h"

namespace {
// Owned here: install_scripted deletes and replaces it, while uninstall_scripted leaves it, so
// results can still be read afterwards.
Scripted* current = nullptr;
DeviceVectors saved_vectors;
WaitEntry saved_wait;
PortInEntry saved_port_in;
PortOutEntry saved_port_out;
bool installed = false;

void release_timed(Scripted& s) {
  for (auto it = s.timed_remote.begin(); it != s.timed_remote.end();) {
    // With waits of 100000, an entry for 250000 is released by the third, when waited_us reaches
    // 300000.
    if (it->first <= s.waited_us) {
      s.remote += it->second;
      it = s.timed_remote.erase(it);
    } else {
      ++it;
    }
  }
}

void s_aux_out(uint8_t b) {
  current->sent.push_back(static_cast<char>(b));
  // Called after the byte is recorded, so the hook sees it in sent and can queue a reply in
  // remote.
  if (current->on_send) current->on_send(*current, b);
}
int s_aux_in() {
  while (current->remote.empty()) {
    long long before = current->waited_us;
    device_wait(100000, 1);
    // No time added means the wait was woken early; stopping here avoids spinning, and 0 is
    // returned if remote is still empty.
    if (current->waited_us == before) break;
    if (current->waited_us > 24LL * 3600 * 1000000) break;  // a day of nothing: give up
  }
  if (current->remote.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(current->remote[0]);
  current->remote.erase(0, 1);
  return b;
}
uint16_t s_aux_status(uint8_t f, uint8_t sub, uint8_t* data) {
  if (f == 2 && sub == 0) {
    // The count must fit one byte, so 300 waiting bytes are reported as 255.
    if (data) *data = current->remote.size() > 255 ? 255 : static_cast<uint8_t>(current->remote.size());
    return (current->remote.empty() ? 0 : STATUS_READY) | (current->line_gone ? STATUS_LINE_GONE : 0);
  }
  if (f == 2 && sub == 1) memcpy(data, current->config, AUX_CONFIG_SIZE);
  if (f == 3 && sub == 0) memcpy(current->config, data, AUX_CONFIG_SIZE);
  if (f == 3 && sub == 1) {
    // Drops only what has arrived; entries in timed_remote still come at their time.
    current->remote.clear();
    current->flushes++;
  }
  return 0;
}
void s_con_out(uint8_t b) { current->screen.push_back(static_cast<char>(b)); }
int s_con_in() {
  // Waits as the real keyboard does; after a day of counted time with no
  // key, answers Escape as the platform does when no key can come.
  while (current->keys.empty() && current->waited_us <= 24LL * 3600 * 1000000) {
    long long before = current->waited_us;
    device_wait(100000, WAKE_KEYS);
    // keys is checked again because on_wait may have just added one, which also ends a wait
    // without counting time.
    if (current->waited_us == before && current->keys.empty()) break;
  }
  if (current->keys.empty()) return 0x1B;
  uint8_t k = static_cast<uint8_t>(current->keys[0]);
  current->keys.erase(0, 1);
  return k;
}
uint16_t s_con_status(uint8_t f, uint8_t sub, uint8_t*) {
  if (f == 2 && sub == 0) return current->keys.empty() ? 0 : STATUS_READY;
  return 0;
}
void s_lst_out(uint8_t b) { current->printed.push_back(static_cast<char>(b)); }
uint16_t s_lst_status(uint8_t, uint8_t, uint8_t*) { return PRINTER_READY; }
long s_wait(long us, int wake) {
  current->last_wake = wake;
  // The hook runs before the queues are checked, so input it adds can end this same wait.
  if (current->on_wait) current->on_wait(*current, us);
  if ((wake & WAKE_KEYS) && !current->keys.empty()) return 1;
  if ((wake & WAKE_ANY) && (!current->remote.empty() || !current->keys.empty())) return 1;
  // Nothing woke the wait, so all of us is counted at once; bytes this releases are noticed by the
  // next call.
  current->waited_us += us;
  release_timed(*current);
  return us;
}
uint8_t s_port_in(uint8_t port) { return current->on_port_in ? current->on_port_in(port) : 0; }
void s_port_out(uint8_t port, uint8_t value) { current->ports.emplace_back(port, value); }
}  // namespace

Scripted& install_scripted() {
  // Saving once matters: a repeated install would otherwise save the scripted functions as the
  // originals.
  if (!installed) {
    saved_vectors = device_vectors;
    saved_wait = device_wait;
    saved_port_in = port_in_entry;
    saved_port_out = port_out_entry;
    installed = true;
  }
  // References from an earlier install end here.
  delete current;
  current = new Scripted();
  device_vectors = {s_aux_out, s_aux_in, s_aux_status, s_con_out, s_con_in, s_con_status, s_lst_out, s_lst_status};
  // What the platform's queue still holds is not the script's.
  receive_ring.head = receive_ring.tail;
  device_wait = s_wait;
  port_in_entry = s_port_in;
  port_out_entry = s_port_out;
  return *current;
}

void uninstall_scripted() {
  if (!installed) return;
  device_vectors = saved_vectors;
  device_wait = saved_wait;
  port_in_entry = saved_port_in;
  port_out_entry = saved_port_out;
  installed = false;
}

Scripted& scripted() { return *current; }

TempDrive::TempDrive() {
  char tmpl[] = "/tmp/kivtest.XXXXXX";
  path = mkdtemp(tmpl);
  dos_reset();
  dos_map_drive(0, path.c_str());
  dos_select_disk(0);
}

TempDrive::~TempDrive() {
  dos_reset();
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void TempDrive::write(const std::string& name, const std::string& bytes) const {
  std::ofstream f(path + "/" + name, std::ios::binary);
  f << bytes;
}

std::string TempDrive::read(const std::string& name) const {
  std::ifstream f(path + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDrive::exists(const std::string& name) const { return std::filesystem::exists(path + "/" + name); }

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // Past the limit the kernel sends SIGXFSZ, which by default ends the process; when it is
  // ignored, the write fails with EFBIG.
  saved_handler = signal(SIGXFSZ, SIG_IGN);
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops, since an unprivileged process could not raise a lowered hard limit
  // again.
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() {
  // The limit is restored before the handler, so no write meets the small limit with the signal
  // active.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
}
