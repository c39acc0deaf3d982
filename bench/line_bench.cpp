// Throughput of the line backends: 16 MB sent through the program's own
// line layer (bytes in with the auxiliary device's output entry, back out
// through its input entry) against a plain read/write loop over the same
// kind of link with the same peer. Prints MB/s and CPU seconds per MB of
// the sending thread, each pair once a round, and the median of the rounds'
// time ratios. Usage: bench_line_bench [MEGABYTES] [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/devices.h"
#include "platform/line.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_s() {
  rusage r;
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

// An echo server on 127.0.0.1 in a thread, for tcp and telnet.
struct Echo {
  int listener = -1, port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  Echo() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(65536);
        for (;;) {
          ssize_t n = read(c, buffer.data(), buffer.size());
          if (n <= 0) break;
          for (ssize_t done = 0; done < n;) {
            ssize_t w = write(c, buffer.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) break;
            done += w;
          }
        }
        close(c);
      }
    });
  }
  ~Echo() {
    stop = true;
    thread.join();
    close(listener);
  }
};

struct Result {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

// Through the line layer: put bytes with aux output, take them back with
// aux input, at most a window ahead.
Result through_line(const std::string& spec, const std::vector<uint8_t>& data) {
  Result r;
  std::string error;
  if (line::open(spec, error) < 0) {
    fprintf(stderr, "%s: %s\n", spec.c_str(), error.c_str());
    return r;
  }
  device_wait(100000, 0);  // let a telnet negotiation settle first
  modem_flush();
  size_t sent = 0, received = 0;
  bool same = true;
  double t0 = now_s(), c0 = cpu_s();
  while (received < data.size()) {
    while (sent < data.size() && sent - received < 256 * 1024) modem_out(data[sent++]);
    if (modem_ready()) {
      while (modem_ready() && received < data.size())
        if (static_cast<uint8_t>(modem_in()) != data[received++]) same = false;
    } else {
      if (device_wait(1000000, 1) >= 1000000 && !modem_ready()) break;  // a second of nothing
    }
  }
  r.seconds = now_s() - t0;
  r.cpu = cpu_s() - c0;
  r.ok = same && received == data.size();
  line::close();
  return r;
}

// The same traffic with a plain poll/read/write loop on the fd.
Result through_fd(int fd, const std::vector<uint8_t>& data) {
  Result r;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0, received = 0;
  bool same = true;
  std::vector<uint8_t> buffer(65536);
  double t0 = now_s(), c0 = cpu_s();
  while (received < data.size()) {
    pollfd p{fd, POLLIN, 0};
    if (sent < data.size() && sent - received < 256 * 1024) p.events |= POLLOUT;
    if (poll(&p, 1, 1000) <= 0) break;
    if (p.revents & POLLOUT) {
      size_t n = std::min(data.size() - sent, 256 * 1024 - (sent - received));
      ssize_t w = write(fd, data.data() + sent, n);
      if (w > 0) sent += static_cast<size_t>(w);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++)
        if (buffer[i] != data[received++]) same = false;
    }
  }
  r.seconds = now_s() - t0;
  r.cpu = cpu_s() - c0;
  r.ok = same && received == data.size();
  return r;
}

pid_t start_cat(int fd_for_child, bool pty) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(fd_for_child, 0);
    dup2(fd_for_child, 1);
    close_range(3, ~0U, 0);
    execlp("cat", "cat", nullptr);
    _exit(127);
  }
  (void)pty;
  return pid;
}

Result raw_exec(const std::vector<uint8_t>& data) {
  termios raw{};
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  int master, slave;
  openpty(&master, &slave, nullptr, &raw, nullptr);
  pid_t pid = start_cat(slave, true);
  close(slave);
  Result r = through_fd(master, data);
  close(master);
  kill(pid, SIGHUP);
  waitpid(pid, nullptr, 0);
  return r;
}

Result raw_pipe(const std::vector<uint8_t>& data) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t pid = start_cat(sv[1], false);
  close(sv[1]);
  Result r = through_fd(sv[0], data);
  close(sv[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

Result raw_tcp(int port, const std::vector<uint8_t>& data) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Result r = through_fd(fd, data);
  close(fd);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One link: the line layer and the read/write loop over the same kind of
// link, each once a round, in turn.
struct Pair {
  const char* link;
  const char* layer_how;
  std::function<Result()> layer;
  const char* raw_how;
  std::function<Result()> raw;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  double mb = argc > 1 ? atof(argv[1]) : 16;
  if (!(mb > 0)) mb = 16;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (rounds < 1) rounds = 3;
  std::vector<uint8_t> data = pattern(static_cast<size_t>(mb * 1024 * 1024));
  Echo echo;
  std::string tcp = "127.0.0.1:" + std::to_string(echo.port);
  std::vector<Pair> pairs = {
      {"exec", "line layer, exec:cat", [&] { return through_line("exec:cat", data); }, "read/write loop, cat on a pty",
       [&] { return raw_exec(data); }},
      {"pipe", "line layer, pipe:cat", [&] { return through_line("pipe:cat", data); },
       "read/write loop, cat on a socketpair", [&] { return raw_pipe(data); }},
      {"tcp", "line layer, tcp: to an echo server", [&] { return through_line("tcp:" + tcp, data); },
       "read/write loop, same echo server", [&] { return raw_tcp(echo.port, data); }},
      {"telnet", "line layer, telnet: (0xFF doubled)", [&] { return through_line("telnet:" + tcp, data); },
       "read/write loop, same echo server", [&] { return raw_tcp(echo.port, data); }},
  };
  // Per pair: seconds and CPU of each side, one a round.
  std::vector<std::vector<double>> layer_s(pairs.size()), layer_cpu(pairs.size()), raw_s(pairs.size()),
      raw_cpu(pairs.size()), ratio(pairs.size());
  std::vector<bool> ok(pairs.size(), true);
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < pairs.size(); i++) {
      Result a = pairs[i].layer(), b = pairs[i].raw();
      ok[i] = ok[i] && a.ok && b.ok;
      layer_s[i].push_back(a.seconds);
      layer_cpu[i].push_back(a.cpu);
      raw_s[i].push_back(b.seconds);
      raw_cpu[i].push_back(b.cpu);
      ratio[i].push_back(a.seconds / b.seconds);
    }
  }
  printf("%.0f MB each way; CPU of the sending thread; median of %d rounds (ratio: of each round's)\n", mb, rounds);
  printf("%-8s %-38s %9s %9s %10s %s\n", "link", "through", "MB/s", "seconds", "CPU s/MB", "time ratio");
  for (size_t i = 0; i < pairs.size(); i++) {
    double ls = median(layer_s[i]), rs = median(raw_s[i]);
    printf("%-8s %-38s %9.1f %9.3f %10.4f %.2f%s\n", pairs[i].link, pairs[i].layer_how, mb / ls, ls,
           median(layer_cpu[i]) / mb, median(ratio[i]), ok[i] ? "" : " FAILED");
    printf("%-8s %-38s %9.1f %9.3f %10.4f\n", "", pairs[i].raw_how, mb / rs, rs, median(raw_cpu[i]) / mb);
  }
  return 0;
}
