// A peer that sends as fast as it can: the receive queue stays bounded
// while nobody reads it, and every byte arrives once the program reads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "tests/platform/line/line_support.h"

namespace {

constexpr size_t FLOOD_SIZE = 1 << 20;

double thread_cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string flood_pattern() {
  std::string s;
  s.reserve(FLOOD_SIZE);
  for (size_t i = 0; s.size() < FLOOD_SIZE; i++) s.push_back(static_cast<char>((i * 131 + (i >> 9)) & 0xFF));
  return s;
}

// Serves the pattern to every connection, once.
struct FloodServer {
  Listener listener;
  std::string data;
  std::thread thread;
  explicit FloodServer(const std::string& bytes) : data(bytes) {
    thread = std::thread([this] {
      int c = listener.accept_one(5000);
      if (c < 0) return;
      write_socket(c, data);
      sees_close(c, 20000);
      close(c);
    });
  }
  ~FloodServer() { thread.join(); }
};

TEST(Flood, QueueStaysBoundedAndNothingIsLost) {
  std::string pattern = flood_pattern();
  char path[] = "/tmp/kivflood.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
  close(fd);
  double saved = clock_factor;
  clock_factor = 0.05;
  for (const char* kind : {"exec", "pipe", "tcp", "modem"}) {
    std::unique_ptr<FloodServer> server;
    std::string spec;
    if (std::string(kind) == "exec" || std::string(kind) == "pipe") {
      spec = std::string(kind) + ":cat " + path + "; sleep 20";
    } else {
      server = std::make_unique<FloodServer>(pattern);
      spec = std::string(kind) == "tcp" ? "tcp:127.0.0.1:" + std::to_string(server->listener.port) : "modem";
    }
    {
      OpenLine l(spec);
      ASSERT_EQ(l.rc, 0) << spec << ": " << l.error;
      if (spec == "modem") {
        send_text("ATE0\r");
        receive_until("OK\r\n", 2000);
        send_text("ATDT tcp:127.0.0.1:" + std::to_string(server->listener.port) + "\r");
        ASSERT_NE(receive_until("CONNECT 9600\r\n", 5000).find("CONNECT"), std::string::npos);
      }
      idle(300);  // the peer writes all it can; nobody reads
      EXPECT_LE(aux_queued(), RECEIVE_QUEUE_LIMIT) << kind;
      EXPECT_GT(aux_queued(), 0u) << kind;
      std::string got = receive(pattern.size(), 20000);
      EXPECT_EQ(got.size(), pattern.size()) << kind;
      EXPECT_TRUE(got == pattern) << kind << ": the bytes differ";
    }
  }
  clock_factor = saved;
  unlink(path);
}

// While the receive queue is full the line is not read and a wait sleeps:
// the program's processor time over a second's wait stays a small part
// of it (a poll on the readable line would spin the whole second).
TEST(Flood, FullQueueWaitsWithoutProcessorTime) {
  std::string pattern = flood_pattern();
  for (const char* kind : {"exec", "pipe", "tcp"}) {
    std::unique_ptr<FloodServer> server;
    std::string spec = std::string(kind) + ":cat /dev/zero";
    if (std::string(kind) == "tcp") {
      server = std::make_unique<FloodServer>(pattern);
      spec = "tcp:127.0.0.1:" + std::to_string(server->listener.port);
    }
    OpenLine l(spec);
    ASSERT_EQ(l.rc, 0) << spec << ": " << l.error;
    for (int i = 0; i < 500 && aux_queued() < RECEIVE_QUEUE_LIMIT; i++) device_wait(10000, 0);
    ASSERT_EQ(aux_queued(), RECEIVE_QUEUE_LIMIT) << kind;
    double before = thread_cpu_seconds();
    idle(1000);
    double used = thread_cpu_seconds() - before;
    EXPECT_LT(used, 0.2) << kind << ": " << used << " s of processor time";
    EXPECT_EQ(aux_queued(), RECEIVE_QUEUE_LIMIT) << kind;
    if (server) receive(pattern.size(), 20000);  // lets the server finish
  }
}

}  // namespace
