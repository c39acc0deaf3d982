// ZMODEM keys of the terminal program: the shared driver runs the
// transfer; here are the prompts, the messages and the files the program
// keeps for itself.
#include "ombrel/zmodem/transfer.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"
#include "platform/platform.h"
#include "zmodem/driver.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int NAMES_MAX = 32;  // names or patterns one send takes
// The printer's file when no other is named on the command line.
constexpr char PRINTER_FILE[] = "ombrel.prn";

ZmodemDetector detector;

void report_line(const char* line) { message("%s\n", line); }

// A position may go back (the receiver asked again): the tail is cleared.
void show_progress(const ZmodemProgress& p) {
  if (!p.name[0]) return;
  if (p.length >= 0)
    progress("ZMODEM: %s %ld of %ld bytes\eK\r", p.name, p.position, p.length);
  else
    progress("ZMODEM: %s %ld bytes\eK\r", p.name, p.position);
}

ZmodemOptions options() {
  ZmodemOptions o = zmodem_default_options();
  o.cancel_key = CR;
  o.held_open = ombrel_file_held;
  o.progress = show_progress;
  o.report = report_line;
  return o;
}

// The driver's last line has told how it went; a success rings as well.
void ended(int result) {
  if (result == 0) con_out(BEL);
}

// Asks for what to send and sends it; false for an empty answer.
bool ask_and_send(const char* prompt) {
  char line[ZMODEM_LINE_SIZE];
  message("%s", prompt);
  read_line(line, sizeof line);
  std::vector<const char*> names;
  for (char* word = strtok(line, " \t"); word && names.size() < NAMES_MAX; word = strtok(nullptr, " \t"))
    names.push_back(word);
  if (names.empty()) return false;
  ended(zmodem_send(static_cast<int>(names.size()), names.data(), options()));
  return true;
}

}  // namespace

bool same_name(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The spill file and the printer's default file by name, whatever their
// case (a later spill would open either case), and whatever the platform
// holds: the printer file named by the host, files open through a handle.
bool ombrel_file_held(const char* name) {
  static const char* const own[] = {SPILL_NAME, nullptr};
  const char* last = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
  if (same_name(last, SPILL_NAME) || same_name(last, PRINTER_FILE)) return true;
  char host[1024];
  return dos_host_path(name, host, sizeof host) >= 0 && dos_file_held(host, own) != 0;
}

void zmodem_receive_command() {
  detector = {};
  message("\nZMODEM:\tReady to receive (CR cancels)\n");
  ended(zmodem_receive(options()));
}

void zmodem_send_command() {
  detector = {};
  if (!ask_and_send("\nZMODEM:\tFiles to Send  ==>  ")) message("\n(Back in Terminal Mode)\n");
}

int zmodem_watch(uint8_t byte) {
  int seen = zmodem_detect(detector, byte);
  return zmodem_autostart ? seen : ZMODEM_SEEN_NONE;
}

void zmodem_offer_send() {
  detector = {};
  if (ask_and_send("\nZMODEM:\tThe remote is ready to receive. Files to Send  ==>  ")) return;
  zmodem_refuse_remote();
  message("\n(Back in Terminal Mode)\n");
}

void zmodem_refuse_remote() {
  std::vector<uint8_t> out;
  zm_put_cancel(out);
  for (uint8_t b : out) modem_out(b);
}
