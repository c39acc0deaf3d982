// Runs a command in a session of its own and, when it ends, writes the
// processor seconds it used (its own, with the children it waited for)
// and then this program's own to FILE, so a benchmark can take them out
// of the figure of a parent that waits for this one. A parent that kills
// this program first reaches neither the command nor its figure (FILE is
// not written). Usage: bench_child_cpu FILE COMMAND [ARG...]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

double seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  // A parent that hangs up its line at the end must not lose the figure.
  signal(SIGHUP, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    signal(SIGHUP, SIG_DFL);
    setsid();
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage child{};
  if (wait4(pid, &status, 0, &child) < 0) return 127;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  if (FILE* f = fopen(argv[1], "w")) {
    fprintf(f, "%.6f %.6f\n", seconds(child), seconds(self));
    fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
