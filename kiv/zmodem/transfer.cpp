// ZMODEM transfers of kiv over the shared driver: the options of the
// transfer word, the open files kept from the receiver, the progress on
// the 25th line and the errors counted into error_total.
#include "kiv/zmodem/transfer.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/directory.h"
#include "kiv/files/files.h"
#include "platform/dos.h"
#include "platform/line.h"
#include "zmodem/driver.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int ANSWER_SIZE = 133;
constexpr int ANSWER_WORDS = 19;

long errors_seen;
// The DOS names a send expands its patterns to.
std::vector<std::string> expanded;

void report_line(const char* line) { con_printf("%s\n", line); }

void show_progress(const ZmodemProgress& p) {
  errors_seen = p.errors;
  if (options.xfer_quiet) return;
  long k = p.position / 1024;
  if (options.xfer_view) {
    if (p.name[0]) con_printf("%s %ld of %ld bytes, %ld errors\n", p.name, p.position, p.length, p.errors);
    return;
  }
  if (!p.name[0]) return;
  if (p.length >= 0)
    show_status_field("ZMODEM %ldk of %ldk", k, p.length / 1024);
  else
    show_status_field("ZMODEM %ldk", k);
}

ZmodemOptions transfer_options() {
  ZmodemOptions o = zmodem_default_options();
  o.cancel_key = CTRL_X;
  o.replace = options.xfer_replace != 0;
  o.telnet = line::telnet();
  o.held_open = file_held_open;
  o.progress = show_progress;
  o.report = report_line;
  errors_seen = 0;
  return o;
}

int finish(int result) {
  error_total = static_cast<uint16_t>(error_total + errors_seen);
  return result;
}

// A directory entry found by a pattern: kept as a name that still holds
// once the pattern's directory is no longer the current one.
int keep_entry(char* entry) {
  char name[300];
  entry_file_name(entry, name, sizeof name);
  if (name[0] == 0 || name[1] != ':') return 0;
  char cwd[300];
  if (dos_getcwd(name[0] - 'A' + 1, cwd, sizeof cwd) != 0) cwd[0] = 0;
  std::string full = std::string(name, 2) + "\\" + cwd;
  if (cwd[0]) full += "\\";
  full += name + 2;
  expanded.push_back(full);
  return 0;
}

void cancel_remote() {
  std::vector<uint8_t> out;
  zm_put_cancel(out);
  for (uint8_t b : out) modem_out(b);
}

// A name without wildcards is taken as it is, so that a long host name
// given in full is found; patterns go through the directory search.
int expand_names(int count, char** patterns) {
  for (int i = 0; i < count; i++) {
    char* p = patterns[i];
    if (strpbrk(p, "*?")) {
      if (expand_one_pattern(keep_entry, p) != 0) return -1;
      continue;
    }
    int handle = dos_open(p, 0);
    if (handle < 0) {
      con_printf("'%s' NOT FOUND\n", p);
      return -1;
    }
    dos_close(handle);
    expanded.push_back(p);
  }
  return 0;
}

}  // namespace

int zmodem_receive_files() {
  ZmodemOptions o = transfer_options();
  return finish(zmodem_receive(o));
}

int zmodem_send_files(int count, char** patterns) {
  expanded.clear();
  if (expand_names(count, patterns) != 0 || expanded.empty()) {
    cancel_remote();
    return -1;
  }
  std::vector<const char*> names;
  for (const std::string& n : expanded) names.push_back(n.c_str());
  ZmodemOptions o = transfer_options();
  return finish(zmodem_send(static_cast<int>(names.size()), names.data(), o));
}

int zmodem_offer_send() {
  con_puts("\nZMODEM receiver on the line. Send (file names, empty: none)? ");
  char answer[ANSWER_SIZE + 1];
  int n = dos_read_line(answer, ANSWER_SIZE);
  char* words[ANSWER_WORDS];
  int count = 0;
  if (n > 0) {
    for (char* w = strtok(answer, " \t"); w && count < ANSWER_WORDS; w = strtok(nullptr, " \t")) words[count++] = w;
  }
  if (count == 0) {
    cancel_remote();
    con_puts("Declined\n");
    return 1;
  }
  return zmodem_send_files(count, words);
}
