// The temporary exit to the command processor (INSLINE). dos_shell cannot
// fail: a shell that does not start is reported and terminal mode goes on;
// run_program returns the child's exit status or -1.
#include <string>

#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

// The path is taken whole (no DOS path area to fit); the tail goes to the
// child as its words. The child gets the terminal back, cooked, for its
// run, and the platform takes it again whatever way the child ended.
int run_program(const char* path, const char* tail) {
  std::string program(path ? path : "");
  std::string words(tail ? tail : "");
  if (words.size() > 127) words.resize(127);
  return dos_exec(program.c_str(), words.c_str());
}

void dos_shell() {
  // Text that could not reach the disk keeps the memory, so no shell.
  if (check_unsaved_capture() != 0) return;
  if (!free_capture_store()) {
    message("Cant Free Buffer !!\n");
    return;
  }
  message("\nGoing to DOS, type \"exit\" when done\n\n");
  term_state.book_loaded = 0;
  con_puts("\ey1");
  if (run_program(term_state.shell_path, "") == -1) message("\n\nCant locate %s !\n\n", term_state.shell_path);
  alloc_capture_store();
  con_puts("\ex?\em70");
  reset_screen();
  message("\n(Back in Terminal Mode)\n");
}
