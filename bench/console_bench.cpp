// Console renderer throughput: a Heath-sequence stream written a byte at a
// time through console::write and flush (as the BIOS console output does),
// against the same bytes written raw in large blocks (as cat would).
// Output goes to /dev/null unless a path is given.
// Each way runs once a round, in turn; medians and the median of the
// rounds' ratios to raw. Usage: bench_console_bench [MEGABYTES] [OUTPUT] [ROUNDS]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
      case 0:
        s += "\x1b"
             "E";
        break;
      case 3:
        s += "\x1bY";
        s += static_cast<char>(0x20 + n % 24);
        s += static_cast<char>(0x20 + n % 80);
        break;
      case 5:
        s += "\x1bj\x1bx1\x1bY8P\x1bpTerm Receiving 'CALL.LOG'\x1bq\x1bK\x1bk";
        break;
      case 9:
        s += "\x1bK";
        break;
      default:
        break;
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
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  if (rounds < 1) rounds = 3;
  int saved = dup(1);
  dup2(fd, 1);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stream.data());
  auto raw = [&] {
    for (size_t i = 0; i < stream.size(); i += 65536) {
      size_t n = stream.size() - i < 65536 ? stream.size() - i : 65536;
      ssize_t done = ::write(1, stream.data() + i, n);
      (void)done;
    }
  };
  auto through = [&](console::Mode mode) {
    console::Settings settings{mode, 0x1D};
    console::open(settings);
    for (size_t i = 0; i < stream.size(); i++) console::write(p + i, 1);
    console::flush();
    console::close();
  };
  // Each way once a round, in turn: wall and CPU seconds, one a round.
  std::vector<double> wall[3], cpu[3], ratio[3];
  for (int round = 0; round < rounds; round++) {
    for (int way = 0; way < 3; way++) {
      double w0 = seconds(), c0 = cpu_seconds();
      if (way == 0) raw();
      if (way == 1) through(console::Mode::Ansi);
      if (way == 2) through(console::Mode::H19);
      wall[way].push_back(seconds() - w0);
      cpu[way].push_back(cpu_seconds() - c0);
      ratio[way].push_back(wall[way].back() / wall[0].back());
    }
  }
  dup2(saved, 1);
  ::close(fd);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mb = stream.size() / 1048576.0;
  printf("stream: %.1f MB of text and Heath sequences, to %s; median of %d rounds\n", mb, path, rounds);
  const char* names[3] = {"raw blocks (as cat):    ", "console ansi, per byte: ", "console h19, per byte:  "};
  for (int way = 0; way < 3; way++) {
    printf("%s %8.1f MB/s  (%.3f s CPU)", names[way], mb / median(wall[way]), median(cpu[way]));
    if (way) printf("  time ratio to raw %.2f", median(ratio[way]));
    printf("\n");
  }
  return 0;
}
