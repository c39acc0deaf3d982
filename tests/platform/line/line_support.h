// Helpers for the line tests: the platform line driven through the real
// device entry points, and small servers on 127.0.0.1.
#pragma once
#include <string>

#include "common/devices.h"
#include "platform/line.h"

// Opens the line (asserting success is the caller's job); closes it at the end.
struct OpenLine {
  int rc;
  std::string error;
  explicit OpenLine(const std::string& spec);
  ~OpenLine();
};

void send_text(const std::string& bytes);
// Received bytes until count arrived or the time (real milliseconds) ran out.
std::string receive(size_t count, int ms = 5000);
// Received bytes until text appears (returned, with what came before).
std::string receive_until(const std::string& text, int ms = 5000);
// Waits (counted time) for the given real milliseconds, servicing the line.
void idle(int ms);

std::string all_byte_values();

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener();
  ~Listener();
  int accept_one(int ms = 5000);  // the connection, or -1
};
// A port where nothing listens.
int closed_port();
// Reads from a socket until count bytes or ms passed.
std::string read_socket(int fd, size_t count, int ms = 5000);
void write_socket(int fd, const std::string& bytes);
// True when the peer closed (read returns 0) within ms.
bool sees_close(int fd, int ms = 5000);
