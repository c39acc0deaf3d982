/*
 * Runs a real program at the far end of a socket pair and presents it as the modem to code that
 * uses the device vectors. The constructor forks the peer, then points device_vectors and
 * device_wait at PeerDevices, whose functions find the object through current; the destructor
 * restores the old ones, so one PeerLine may live at a time. Sent bytes collect in output until a
 * wait, a status poll on an empty queue or a full buffer pushes them out. Received bytes queue in
 * input, with head at the next to take. A rate above 0 adds a relay thread that damages the
 * traffic.
 */
#include "tests/zmodem/peer_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/devices.h"

namespace {

PeerLine* current = nullptr;
DeviceVectors saved_vectors;
WaitEntry saved_wait;

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Copies between a and b until either side closes, spoiling bytes.
void relay_loop(int a, int b, int stop, double rate, unsigned seed) {
  // A seed fixes the sequence of draws, but both directions share it, so which bytes are hit also
  // depends on how the reads interleave.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  uint8_t buffer[4096];
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[2].revents) break;
    bool done = false;
    for (int side = 0; side < 2; side++) {
      if (!fds[side].revents) continue;
      ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
      if (n <= 0) {
        done = true;
        break;
      }
      std::vector<uint8_t> kept;
      for (ssize_t i = 0; i < n; i++) {
        if (chance(random) < rate) {
          if (random() & 1) continue;  // dropped
          // Exactly one bit changes: a draw of 10 gives 10 % 8 = 2, so 41h becomes 45h.
          buffer[i] ^= static_cast<uint8_t>(1 << (random() % 8));
        }
        kept.push_back(buffer[i]);
      }
      int to = side == 0 ? b : a;
      size_t at = 0;
      while (at < kept.size()) {
        ssize_t w = send(to, kept.data() + at, kept.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          done = true;
          break;
        }
        at += static_cast<size_t>(w);
      }
    }
    if (done) break;
  }
  // Shutting down both sockets passes the end of one side on to the other, which then reads end of
  // file and does not wait for more.
  shutdown(a, SHUT_RDWR);
  shutdown(b, SHUT_RDWR);
}

}  // namespace

struct PeerDevices {
  static void aux_out(uint8_t b) {
    current->output.push_back(b);
    if (current->output.size() >= 8192) current->write_out();
  }
  // Blocks until a byte arrives. The loop is needed because read_some may come back empty-handed
  // after a signal; at the end of the line the result is 0.
  static int aux_in() {
    while (current->head == current->input.size() && !current->eof) current->read_some(-1);
    if (current->head == current->input.size()) return 0;
    return current->input[current->head++];
  }
  static uint16_t aux_status(uint8_t f, uint8_t sub, uint8_t* data) {
    PeerLine& p = *current;
    if (f == 2 && sub == 0) {
      if (p.head == p.input.size()) {
        // A program that polls for an answer may not have waited since it sent the question, so
        // the question must go out first.
        p.write_out();
        p.read_some(0);
      }
      size_t queued = p.input.size() - p.head;
      // The count has to fit one byte: 300 queued bytes are reported as 255.
      if (data) *data = queued > 255 ? 255 : static_cast<uint8_t>(queued);
      // The line counts as gone once the queue is empty too, so the peer's last bytes can still be
      // read after it has ended.
      return (queued ? STATUS_READY : 0) | (p.eof && !queued ? STATUS_LINE_GONE : 0);
    }
    if (f == 3 && sub == 1) {
      p.input.clear();
      p.head = 0;
    }
    return 0;
  }
  static void con_out(uint8_t b) { current->screen.push_back(static_cast<char>(b)); }
  static int con_in() {
    // With no key queued the answer is ESC, so a console read cannot hang the test.
    if (current->keys.empty()) return 0x1B;
    int k = static_cast<uint8_t>(current->keys[0]);
    current->keys.erase(0, 1);
    return k;
  }
  static uint16_t con_status(uint8_t f, uint8_t sub, uint8_t*) {
    return f == 2 && sub == 0 && !current->keys.empty() ? STATUS_READY : 0;
  }
  static void lst_out(uint8_t) {}
  static uint16_t lst_status(uint8_t, uint8_t, uint8_t*) { return PRINTER_READY; }
  // Takes and returns counted microseconds, while the real sleep is us * clock. With clock 0.1 a
  // wait of 1000000 sleeps at most about 100 ms; if data comes after 20 ms, the result is about
  // 200000.
  static long wait(long us, int wake) {
    PeerLine& p = *current;
    p.write_out();
    if (wake && (!p.keys.empty() || p.head < p.input.size())) return 1;
    long long start = now_us();
    long long real = static_cast<long long>(us * p.clock);
    if (wake & WAKE_ANY) {
      // Rounds up to whole milliseconds, since a short wait cut to 0 would make poll return at
      // once and the caller spin.
      if (!p.eof) p.read_some(static_cast<int>((real + 999) / 1000));
    } else {
      usleep(static_cast<useconds_t>(real));
    }
    long passed = static_cast<long>(static_cast<double>(now_us() - start) / p.clock);
    // After the end of the line poll is no longer called, so the full time is reported as passed
    // and the caller's timeouts still run out.
    if (p.head == p.input.size() && p.eof) return us;
    return passed > 0 ? passed : 1;
  }
};

bool PeerLine::read_some(int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return false;
  // The queue is reset just when everything in it has been taken; otherwise head would point past
  // bytes not yet read.
  if (head > 0 && head == input.size()) {
    input.clear();
    head = 0;
  }
  uint8_t buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || errno != EINTR) eof = true;
    return false;
  }
  input.insert(input.end(), buffer, buffer + n);
  received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  return true;
}

void PeerLine::write_out() {
  size_t at = 0;
  while (at < output.size()) {
    ssize_t w = send(fd, output.data() + at, output.size() - at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The peer is slow to read: take what it sends meanwhile.
      pollfd pfd{fd, POLLOUT, 0};
      // If both sides had full socket buffers and neither read, they would block each other for
      // good; reading here lets the peer get on.
      poll(&pfd, 1, 100);
      read_some(0);
      continue;
    }
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  sent_bytes += static_cast<long long>(output.size());
  output.clear();
}

PeerLine::PeerLine(const std::vector<std::string>& argv, const std::string& directory, double clock_factor, double rate,
                   unsigned seed)
    : clock(clock_factor) {
  int ours[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ours);
  int peer_end = ours[1];
  int relay_end = -1;
  // The path becomes fd - relay_end, then near - peer_end, with the relay thread copying between
  // the two pairs.
  if (rate > 0) {
    int far[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far);
    relay_end = ours[1];
    peer_end = far[1];
    pipe2(relay_stop, O_CLOEXEC);
    int near = far[0];
    relay = std::thread([=, this] {
      relay_loop(relay_end, near, relay_stop[0], rate, seed);
      close(near);
      close(relay_end);
    });
  }
  child = fork();
  if (child == 0) {
    // Exit code 127, as in a shell, stands for a directory or program that could not be used.
    if (chdir(directory.c_str()) != 0) _exit(127);
    dup2(peer_end, 0);
    dup2(peer_end, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its copy of the peer's end, or the line would not read as closed when the
  // peer exits.
  if (rate > 0)
    close(peer_end);
  else
    close(ours[1]);
  fd = ours[0];
  // Non-blocking, so that write_out gets EAGAIN on a full socket and can read meanwhile.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  saved_vectors = device_vectors;
  saved_wait = device_wait;
  current = this;
  device_vectors = {PeerDevices::aux_out, PeerDevices::aux_in,     PeerDevices::aux_status, PeerDevices::con_out,
                    PeerDevices::con_in,  PeerDevices::con_status, PeerDevices::lst_out,    PeerDevices::lst_status};
  receive_ring.head = receive_ring.tail;
  device_wait = PeerDevices::wait;
}

// Gives the peer about 6 seconds (300 tries of 20 ms), then kills it and returns 137. Setting
// child to -1 makes a second call return -1 and tells the destructor that nothing is left to reap.
int PeerLine::finish() {
  if (child < 0) return -1;
  write_out();
  // Our end closes so that a peer still reading sees the line end.
  shutdown(fd, SHUT_WR);
  int status = 0;
  for (int i = 0; i < 300; i++) {
    if (waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(20000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  child = -1;
  return 128 + SIGKILL;
}

PeerLine::~PeerLine() {
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (relay_stop[1] >= 0) {
    if (write(relay_stop[1], "x", 1) < 0) {
    }
  }
  // The thread must be joined before the pipe it polls is closed, and a std::thread still joinable
  // at destruction would end the process.
  if (relay.joinable()) relay.join();
  if (relay_stop[0] >= 0) close(relay_stop[0]);
  if (relay_stop[1] >= 0) close(relay_stop[1]);
  if (fd >= 0) close(fd);
  device_vectors = saved_vectors;
  device_wait = saved_wait;
  current = nullptr;
}
