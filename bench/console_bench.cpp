// Console renderer throughput: a Heath-sequence stream written a byte at a
// time through console::write and flush (as the BIOS console output does),
// against the same bytes written raw in large blocks (as cat would).
// Output goes to /dev/null unless a path is given.
// Usage: bench_console_bench [MEGABYTES] [OUTPUT]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace {

double seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Text lines with cursor moves, clears, reverse video, 25th-line writes
// and save/restore, as terminal sessions and the programs produce them.
std::string make_stream(size_t size) {
  std::string s;
  s.reserve(size + 256);
  unsigned n = 0;
  while (s.size() < size) {
    n++;
    switch (n % 16) {
      case 0: s += "\x1b" "E"; break;
      case 3: s += "\x1bY"; s += static_cast<char>(0x20 + n % 24); s += static_cast<char>(0x20 + n % 80); break;
      case 5: s += "\x1bj\x1bx1\x1bY8P\x1bpTerm Receiving 'CALL.LOG'\x1bq\x1bK\x1bk"; break;
      case 9: s += "\x1bK"; break;
      default: break;
    }
    s += "The quick brown fox jumps over the lazy dog; line ";
    s += std::to_string(n);
    s += "\r\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 16;
  const char* path = argc > 2 ? argv[2] : "/dev/null";
  if (megabytes == 0) megabytes = 16;
  std::string stream = make_stream(megabytes << 20);

  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  int saved = dup(1);
  dup2(fd, 1);

  double w0 = seconds(), c0 = cpu_seconds();
  for (size_t i = 0; i < stream.size(); i += 65536) {
    size_t n = stream.size() - i < 65536 ? stream.size() - i : 65536;
    ssize_t done = ::write(1, stream.data() + i, n);
    (void)done;
  }
  double raw_wall = seconds() - w0, raw_cpu = cpu_seconds() - c0;

  console::Settings settings{console::Mode::Ansi, 0x1D};
  console::open(settings);
  w0 = seconds();
  c0 = cpu_seconds();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stream.data());
  for (size_t i = 0; i < stream.size(); i++) console::write(p + i, 1);
  console::flush();
  double ansi_wall = seconds() - w0, ansi_cpu = cpu_seconds() - c0;

  console::Settings pass{console::Mode::H19, 0x1D};
  console::close();
  console::open(pass);
  w0 = seconds();
  c0 = cpu_seconds();
  for (size_t i = 0; i < stream.size(); i++) console::write(p + i, 1);
  console::flush();
  double h19_wall = seconds() - w0, h19_cpu = cpu_seconds() - c0;
  console::close();

  dup2(saved, 1);
  ::close(fd);
  double mb = stream.size() / 1048576.0;
  printf("stream: %.1f MB of text and Heath sequences, to %s\n", mb, path);
  printf("raw blocks (as cat):       %8.1f MB/s  (%.3f s CPU)\n", mb / raw_wall, raw_cpu);
  printf("console ansi, per byte:    %8.1f MB/s  (%.3f s CPU)\n", mb / ansi_wall, ansi_cpu);
  printf("console h19, per byte:     %8.1f MB/s  (%.3f s CPU)\n", mb / h19_wall, h19_cpu);
  return 0;
}
