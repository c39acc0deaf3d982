// The printer: a file appended to, or a command piped to, opened at the first byte.
#include "platform/printer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
std::string target;
FILE* out = nullptr;
bool is_pipe = false;
bool failed = false;
std::string pending;

void open_target() {
  if (out || failed || target.empty()) return;
  if (target[0] == '|') {
    out = popen(target.c_str() + 1, "w");
    is_pipe = true;
  } else {
    out = fopen(target.c_str(), "ab");
    is_pipe = false;
  }
  if (!out) {
    failed = true;
    fprintf(stderr, "\r\nprinter: cannot open %s\r\n", target.c_str());
  }
}
}  // namespace

void printer_set_target(const std::string& t) {
  target = t;
  failed = false;
}

void printer_put(uint8_t byte) {
  pending.push_back(static_cast<char>(byte));
  if (pending.size() >= 4096) printer_flush();
}

bool printer_ready() { return true; }

void printer_flush() {
  if (pending.empty()) return;
  open_target();
  if (out && !failed) {
    bool written = fwrite(pending.data(), 1, pending.size(), out) == pending.size();
    if (fflush(out) != 0) written = false;
    if (!written) {
      // Told once; what follows is dropped, as by a printer switched off.
      failed = true;
      fprintf(stderr, "\r\nprinter: cannot write to %s: %s\r\n", target.c_str(), strerror(errno));
    }
  }
  pending.clear();
}

void printer_close() {
  printer_flush();
  if (out) {
    if (is_pipe)
      pclose(out);
    else
      fclose(out);
    out = nullptr;
  }
}
