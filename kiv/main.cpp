/*
 * Runs kiv_main on the command tail between platform start-up and dos_exit; a negative result
 * becomes exit code 1.
 */
#include "kiv/command/command.h"
#include "platform/dos.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  static const ProgramInfo info = {"kiv", version_text, "a command-driven serial-line communications program"};
  std::string tail = platform_start(argc, argv, info);
  platform_on_forced_exit(forced_exit_save);
  int code = kiv_main(tail.c_str());
  dos_exit(code < 0 ? 1 : code);
}
