// A peer program on the other end of a socket pair, put behind the
// device entry points: the modem is the socket, time passes for real,
// scaled by clock, and waits sleep in poll(). A relay between the two
// can flip and drop bytes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct PeerLine {
  // Starts argv in directory; rate is the share of bytes spoiled each way
  // (half flipped in one bit, half dropped).
  PeerLine(const std::vector<std::string>& argv, const std::string& directory, double clock = 0.1, double rate = 0,
           unsigned seed = 1);
  ~PeerLine();
  // Waits for the peer to end; its exit code (128 + signal when killed).
  int finish();

  int fd = -1;  // our end
  pid_t child = -1;
  double clock;
  std::vector<uint8_t> input;  // received, not yet taken
  size_t head = 0;
  std::vector<uint8_t> output;  // to send
  bool eof = false;
  std::string screen;
  std::string keys;
  long long sent_bytes = 0;
  std::string received;  // every byte that came

 private:
  int relay_stop[2] = {-1, -1};
  std::thread relay;
  bool read_some(int timeout_ms);
  void write_out();
  friend struct PeerDevices;
};
