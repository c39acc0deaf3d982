// Runs a program under a pseudo-terminal, as a user at a terminal would.
#pragma once
#include <string>
#include <vector>

struct PtySession {
  int master = -1;
  int pid = -1;
  std::string output;  // everything the program wrote so far

  // Starts argv[0] with the arguments in the given directory (empty: the
  // current one) on a pty of rows x cols. False when it cannot start.
  bool start(const std::vector<std::string>& argv, const std::string& directory = "", int rows = 25, int cols = 80);
  void type(const std::string& keys);
  // Sets the terminal's size, as a user resizing the window (SIGWINCH).
  void resize(int rows, int cols);
  // Reads until the output contains text or the time runs out.
  bool wait_for(const std::string& text, int timeout_ms = 5000);
  // Waits for the program to end; its exit code, 128+signal, or -1 on timeout.
  int wait_exit(int timeout_ms = 5000);
  void kill_now(int signal);
  ~PtySession();
};
