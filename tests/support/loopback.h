// Listening sockets on 127.0.0.1 for the tests' local hosts.
#pragma once

// A TCP socket listening on 127.0.0.1 at a port the kernel picks (stored in
// port); -1 when it cannot be made.
int listen_loopback(int& port, int backlog = 1);

// A connection to 127.0.0.1:port; -1 (errno set) when it cannot be made.
int connect_loopback(int port);
