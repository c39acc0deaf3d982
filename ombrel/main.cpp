#include "ombrel/core/core.h"
#include "platform/dos.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  static const ProgramInfo info = {"ombrel", "2.8", "a function-key serial-line communications program"};
  platform_start(argc, argv, info);
  start_up();
  terminal_loop();
  dos_exit(0);
}
