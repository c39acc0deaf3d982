#include <cstdio>

#include "ombrel/core/core.h"
#include "platform/dos.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  static const ProgramInfo info = {"ombrel", "2.8", "a function-key serial-line communications program"};
  std::string words = platform_start(argc, argv, info);
  if (!words.empty()) {
    // No words of its own: a slip such as -h must not start a session.
    platform_restore();
    fprintf(stderr, "ombrel: unknown word: %s (try --help)\n", words.c_str());
    platform_exit(2);
  }
  start_up();
  terminal_loop();
  dos_exit(0);
}
