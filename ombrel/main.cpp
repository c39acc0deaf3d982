#include <cstdio>
#include <cstring>

#include "ombrel/core/core.h"
#include "platform/dos.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  static const ProgramInfo info = {"ombrel", "2.8", "a function-key serial-line communications program"};
  // No words of its own: a slip such as -h must not start a session, nor
  // the line's command or the screen.
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--", 2) != 0) {
      fprintf(stderr, "ombrel: unknown word: %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  platform_start(argc, argv, info);
  start_up();
  terminal_loop();
  dos_exit(0);
}
