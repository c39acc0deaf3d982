// The serial line's internal interface: the record of the open line, the
// operations of each link kind, and the pieces the kinds share.
#pragma once
#include <netdb.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/devices.h"
#include "platform/line_speed.h"

namespace line {

// Telnet on a TCP stream: BINARY and SUPPRESS-GO-AHEAD both ways, the
// remote's ECHO accepted, every other option refused.
enum TelnetOptionState : uint8_t { TN_NO, TN_YES, TN_WANT_YES };
struct TelnetState {
  uint8_t state = 0;       // receive parser state
  uint8_t command = 0;     // WILL/WONT/DO/DONT being read
  uint16_t sb_length = 0;  // bytes of the subnegotiation being skipped
  uint8_t us[256] = {};    // options we perform
  uint8_t him[256] = {};   // options the remote performs
};

// The connection to the peer: a device, a socket or a pseudo-terminal.
// Reset in one assignment when it drops.
struct Link {
  int fd = -1;
  bool socket = false;  // send() with MSG_NOSIGNAL, shutdown() to drain
  bool telnet = false;  // bytes both ways go through the telnet codec
  TelnetState tn;
  std::vector<uint8_t> tx;  // bytes for the peer, encoded
  size_t tx_done = 0;
  size_t tx_most = 0;               // the most bytes ever pending at once
  uint64_t sent_total = 0;          // bytes the peer took
  uint64_t received_total = 0;      // bytes read from it
  long long tx_hold_until = 0;      // a pty peer may be flushing its input until then
  bool tx_stalled = false;          // the peer took nothing for a while: stop waiting on it
  long long retry_at = 0;           // when a stalled transmit is tried again
  size_t probe_left = 0;            // raw bytes still looked at for telnet
  std::vector<uint8_t> probe_held;  // an IAC at the end of a read
  long long probe_held_until = 0;
};

// A program on the line (exec:, pipe:).
struct Program {
  pid_t pid = -1;
  int reader_stat = -1;            // /proc stat of the process reading the line
  bool reader_is_program = false;  // that is the program itself
  int status = 0;
  bool status_valid = false;  // reaped while draining
  // Its standard error on a socket pair: read as it comes, passed on to
  // ours unless that is the user's terminal, its end kept to tell why
  // the program failed.
  int error_fd = -1;
  bool error_forward = false;
  std::string error_tail;
};

// A serial device; its settings as found are put back on every exit.
struct SerialDevice {
  int fd = -1;
  struct termios saved = {};
  bool saved_valid = false;
  unsigned pinned_rate = 0;  // DEVICE@RATE: the device stays at RATE
  std::string path;          // as given, and so shown
  std::string reopen_path;   // waited for when the device goes; empty: not
  bool waiting = false;      // gone, waiting for it to come back
  int watch_fd = -1;         // inotify on where it comes back
  long long retry_at = 0;    // the next look for it
  bool carrier_seen = false, carrier_detect = false;
  long long carrier_looked = 0;
  char lock_path[256] = {};  // our lock file, "" none
};

// The serial controller's registers and the auxiliary configuration.
constexpr uint8_t CMD_TXEN = 0x01, CMD_DTR = 0x02, CMD_BREAK = 0x08;
struct Controller {
  uint8_t mode1 = 0x4E;  // 8 data bits, no parity, 1 stop bit, x16 clock
  uint8_t mode2 = 0x3D;  // internal clocks, 9600 bit/s
  uint8_t command = 0x37;
  int mode_pointer = 0;
  uint8_t config[AUX_CONFIG_SIZE] = {0, 0, 0, 0, 13, 0, 0x4C};
  bool rate_refusal_reported = false;
};

// The operations of one kind of link. An operation left empty does what
// its comment says.
struct Kind {
  const char* prefix;  // of --line=; a whole name when whole is set
  bool whole;
  // Opens the link from the text after the prefix; 0, or -1 with error set.
  int (*open)(const std::string& rest, std::string& error);
  void (*put)(uint8_t byte) = nullptr;                // link_send
  void (*receive)(const uint8_t*, size_t) = nullptr;  // aux_receive
  // Before a deliberate hang-up, what was sent reaches the peer (the
  // modem goes on hook). Nothing.
  void (*drain)() = nullptr;
  void (*dropped)(bool ended_itself) = nullptr;      // after the link closed: nothing
  void (*lost)() = nullptr;                          // the peer went away: "the line was hung up"
  void (*restore)() = nullptr;                       // async-signal-safe part of close: nothing
  void (*release)() = nullptr;                       // last step of close: nothing
  bool (*gone)() = nullptr;                          // !link_up()
  bool (*carrier)() = nullptr;                       // link_up()
  void (*dtr)(bool on) = nullptr;                    // off hangs up
  void (*brk)(bool on) = nullptr;                    // nothing
  void (*format)() = nullptr;                        // mode register 1 changed: nothing
  bool (*rate)(unsigned bits_per_second) = nullptr;  // mode register 2's rate: taken
  bool (*took_all)() = nullptr;                      // false
  bool (*write_held)() = nullptr;                    // what is pending must wait: never
  void (*service)() = nullptr;                       // nothing
  int (*timeout_ms)() = nullptr;                     // -1
  int (*idle_fd)() = nullptr;                        // the fd to poll while no link is up: none
};
// no_line: none open (never gone, no carrier).
extern const Kind no_line, loopback_kind, serial_kind, tcp_kind, telnet_kind, exec_kind, pipe_kind, modem_kind;

// The open line, reset in one assignment by open().
struct Line {
  const Kind* kind = &no_line;
  Link link;
  Program program;
  SerialDevice serial;
  Controller controller;
  std::string refusal;  // a refused bit rate, told once at close
  std::string notice;   // the latest thing worth telling the user
};
extern Line the_line;

// The core (line.cpp).
long long now_us();
void sleep_us(long long us);
void set_nonblocking(int fd);
bool link_up();
// One data byte toward the peer (telnet encoded when it speaks telnet).
void link_send(uint8_t byte);
// One write of what is pending, without waiting.
void write_now();
// The most bytes the transmit queue holds: a sender waits while it is
// full (see put()).
constexpr size_t TRANSMIT_QUEUE_LIMIT = 65536;
// Writes what is pending; while the peer is full, keeps reading it.
void flush_blocking();
// Closes the link; ended_itself when it ended by itself (no loss report).
void drop_link(bool ended_itself = false);
// Writes what is pending until deadline, reading and dropping what the
// peer sends; false when the link went meanwhile.
bool drain_pending(long long deadline);
// After the last byte went out: waits until deadline for the peer to be
// done, reading and dropping its output. settled(closed), where closed
// tells that the peer ended its sending side: -1 the peer ended, 0 busy,
// 1 it took everything (then a short grace for it to finish).
void drain_wait(long long deadline, int (*settled)(bool closed));
constexpr long long DRAIN_US = 2000000;  // most real time a drain takes
// The bit rate of mode register 2.
unsigned current_rate();

// Telnet codec (line_telnet.cpp). Fresh state and our opening offers
// appended to out.
void telnet_start(TelnetState& tn, std::vector<uint8_t>& out);
// Decodes received bytes (split anywhere): data bytes to data, answers
// to negotiation to answers.
void telnet_receive(TelnetState& tn, const uint8_t* in, size_t count, std::vector<uint8_t>& data,
                    std::vector<uint8_t>& answers);
// Encodes one data byte: 0xFF doubled, CR NUL while not in binary mode.
void telnet_send(TelnetState& tn, uint8_t byte, std::vector<uint8_t>& out);
// The BREAK command.
void telnet_break(std::vector<uint8_t>& out);
// A break on the open line: IAC BRK when it speaks telnet, else nothing.
void telnet_link_break(bool on);
// Bytes read from the link: telnet decoded, a raw call probed for
// telnet, data to the kind's receiver.
void take_received(const uint8_t* bytes, size_t count);
// A held IAC that nothing followed in time is data.
void release_held();

// Sockets (line_socket.cpp).
struct Address {
  unsigned char bytes[128];
  unsigned length;
  int family;
};
// The host's resolver (getaddrinfo; tests put a stand-in here). Its
// results are released with freeaddrinfo.
extern int (*name_lookup)(const char* host, const char* port, const addrinfo* hints, addrinfo** out);
// The candidate addresses of HOST and PORT; 0, or -1 with error set.
int resolve(const std::string& host, const std::string& port, std::vector<Address>& out, std::string& error);
// Starts a non-blocking connect; the socket, or -1 (errno set).
int connect_start(const Address& address);
// 1 connected, 0 still in progress, -1 failed (errno set).
int connect_check(int fd);
// Splits "HOST:PORT", "[V6]:PORT" or "HOST"; port empty when absent.
void split_host_port(const std::string& text, std::string& host, std::string& port);
// Takes over a connected socket; telnet starts the negotiation. A raw
// socket with probe turns telnet when its first bytes negotiate.
void link_attach_socket(int fd, bool telnet, bool probe = false);
// Drains a socket link: pending bytes out, our side shut down.
void socket_drain();

// The built-in modem (line_modem.cpp): the host it last handed to the
// resolver (for tests).
extern std::string dial_resolved;

}  // namespace line
