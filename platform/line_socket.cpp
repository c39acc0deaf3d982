// A TCP connection as the line (--line=tcp:HOST:PORT, telnet:HOST[:PORT]):
// resolving and connecting, taking over the socket, draining it.
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/line_parts.h"

namespace line {

namespace {

constexpr size_t TELNET_PROBE_SIZE = 512;  // raw bytes looked at for telnet
constexpr long long CONNECT_US = 10000000;

// "HOST:PORT" (the whole text after the kind's name) or an error.
int open_tcp(const std::string& target, bool use_telnet, std::string& error) {
  std::string host, port;
  split_host_port(target, host, port);
  if (port.empty() && use_telnet) port = "23";
  if (host.empty() || port.empty()) {
    error = "--line: want " + std::string(use_telnet ? "telnet" : "tcp") + ":HOST:PORT";
    return -1;
  }
  std::vector<Address> addresses;
  if (resolve(host, port, addresses, error) < 0) return -1;
  int last_errno = ECONNREFUSED;
  for (const Address& a : addresses) {
    int fd = connect_start(a);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    long long deadline = now_us() + CONNECT_US;
    int state = 0;
    while ((state = connect_check(fd)) == 0 && now_us() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
    if (state == 1) {
      link_attach_socket(fd, use_telnet);
      return 0;
    }
    last_errno = state == 0 ? ETIMEDOUT : errno;
    ::close(fd);
  }
  error = "cannot connect to " + target + ": " + strerror(last_errno);
  return -1;
}

int open_raw(const std::string& target, std::string& error) { return open_tcp(target, false, error); }
int open_telnet(const std::string& target, std::string& error) { return open_tcp(target, true, error); }

}  // namespace

void split_host_port(const std::string& text, std::string& host, std::string& port) {
  host = text;
  port.clear();
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end != std::string::npos) {
      host = text.substr(1, end - 1);
      if (end + 1 < text.size() && text[end + 1] == ':') port = text.substr(end + 2);
    }
    return;
  }
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
}

int (*name_lookup)(const char*, const char*, const addrinfo*, addrinfo**) = getaddrinfo;

int resolve(const std::string& host, const std::string& port, std::vector<Address>& out, std::string& error) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = name_lookup(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    error = "cannot find " + host + ": " + gai_strerror(rc);
    return -1;
  }
  out.clear();
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(Address::bytes)) continue;
    Address address;
    memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    address.family = a->ai_family;
    out.push_back(address);
  }
  freeaddrinfo(list);
  if (out.empty()) {
    error = "cannot find " + host;
    return -1;
  }
  return 0;
}

int connect_start(const Address& address) {
  int fd = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), address.length) < 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int connect_check(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 1;
}

void link_attach_socket(int fd, bool use_telnet, bool probe) {
  Link& link = the_line.link;
  set_nonblocking(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A telnet synch's IAC DM comes as urgent data: read it in order, where
  // the telnet decoder drops it, not as a lone 0xF2 out of band.
  setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  link = Link{};
  link.fd = fd;
  link.socket = true;
  link.telnet = use_telnet;
  link.probe_left = !use_telnet && probe ? TELNET_PROBE_SIZE : 0;
  if (use_telnet) {
    telnet_start(link.tn, link.tx);
    write_now();
  }
}

namespace {

// -1 the peer ended, 1 it acknowledged every byte, 0 some are on their
// way. Until then a close with its bytes unread here would reset the
// connection and lose them.
int socket_settled(bool closed) {
  if (closed) return -1;
  int unacknowledged = 0;
  if (ioctl(the_line.link.fd, SIOCOUTQ, &unacknowledged) < 0) return 1;
  return unacknowledged == 0 ? 1 : 0;
}

}  // namespace

void socket_drain() {
  long long deadline = now_us() + DRAIN_US;
  if (!drain_pending(deadline)) return;
  shutdown(the_line.link.fd, SHUT_WR);
  drain_wait(deadline, socket_settled);  // every byte acknowledged, and the peer's end, briefly
}

const Kind tcp_kind = {
    .prefix = "tcp:",
    .whole = false,
    .open = open_raw,
    .drain = socket_drain,
};

const Kind telnet_kind = {
    .prefix = "telnet:",
    .whole = false,
    .open = open_telnet,
    .drain = socket_drain,
    .brk = telnet_link_break,  // raw tcp stays raw: no break there
};

}  // namespace line
