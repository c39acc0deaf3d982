// The benchmarks' flood host (bench/lib/flood_host.py) for tests through
// the built programs: one host, so tests and benchmarks measure alike.
// Header only, as the host's path comes from the test program's build.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

// The host's argv: python3 flood_host.py send OPTIONS.
std::vector<std::string> flood_host_argv(const std::vector<std::string>& options);
// Writes dir/flood.txt, mb MiB of numbered lines and END-OF-FLOOD; false
// when it cannot.
bool make_flood_text(const ScratchDir& dir, double mb);

// A host started by the test: listening on 127.0.0.1 (port), or on the
// master of a new pseudo-terminal whose device kiv opens (device).
struct FloodHost {
  int pid = -1;
  std::string port, device;
  // False when it cannot start; the host runs in dir.
  bool listen(const ScratchDir& dir, std::vector<std::string> options);
  bool on_pseudo_terminal(const ScratchDir& dir, std::vector<std::string> options);
  ~FloodHost();
};

// Each XOFF in the host's log (--log) and the time of the XON that ended
// its hold (-1 when none did), in seconds since the host started.
struct HostHold {
  double xoff, xon;
};
std::vector<HostHold> host_holds(const std::string& log);
// Flow-control bytes the host read, by its log.
int host_flow_bytes(const std::string& log, const char* which);

namespace flood_host_detail {

// Header only: the path comes from the test program's definitions.
inline const std::string FLOOD_HOST = KIV_SOURCE_DIR "/bench/lib/flood_host.py";

// Runs the host in dir with standard input and output on fd (if >= 0).
inline int spawn(const ScratchDir& dir, const std::vector<std::string>& options, int fd) {
  int pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.path.c_str()) != 0) _exit(126);
  if (fd >= 0) {
    dup2(fd, 0);
    dup2(fd, 1);
  }
  std::vector<std::string> argv = flood_host_argv(options);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace flood_host_detail

inline std::vector<std::string> flood_host_argv(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"python3", flood_host_detail::FLOOD_HOST, "send"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

inline bool make_flood_text(const ScratchDir& dir, double mb) {
  std::string command =
      "cd '" + dir.path + "' && python3 " + flood_host_detail::FLOOD_HOST + " make . " + std::to_string(mb);
  return system(command.c_str()) == 0;
}

inline bool FloodHost::listen(const ScratchDir& dir, std::vector<std::string> options) {
  options.push_back("--listen");
  pid = flood_host_detail::spawn(dir, options, -1);
  if (pid < 0) return false;
  for (int i = 0; i < 500 && port.empty(); i++) {
    port = dir.read("port");
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !port.empty();
}

inline bool FloodHost::on_pseudo_terminal(const ScratchDir& dir, std::vector<std::string> options) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return false;
  }
  device = ptsname(master);
  options.push_back("--cooked");  // the device's modes are the program's
  pid = flood_host_detail::spawn(dir, options, master);
  close(master);
  return pid > 0;
}

inline FloodHost::~FloodHost() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

inline std::vector<HostHold> host_holds(const std::string& log) {
  std::vector<HostHold> found;
  std::istringstream in(log);
  std::string word, at;
  long bytes;
  double t;
  bool held = false;
  while (in >> word && word != "DONE" && in >> at >> bytes >> t) {
    if (word == "XOFF" && !held) {
      found.push_back({t, -1});
      held = true;
    } else if (word == "XON" && held) {
      found.back().xon = t;
      held = false;
    }
  }
  return found;
}

inline int host_flow_bytes(const std::string& log, const char* which) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind(std::string(which) + " at", 0) == 0) n++;
  return n;
}
