// Pieces of the serial line shared by line.cpp, line_telnet.cpp,
// line_modem.cpp and line_speed.cpp (platform internal).
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <string>
#include <vector>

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
// Fresh state and our opening offers appended to out.
void telnet_start(TelnetState& tn, std::vector<uint8_t>& out);
// Decodes received bytes (split anywhere): data bytes to data, answers
// to negotiation to answers.
void telnet_receive(TelnetState& tn, const uint8_t* in, size_t count, std::vector<uint8_t>& data,
                    std::vector<uint8_t>& answers);
// Encodes one data byte: 0xFF doubled, CR NUL while not in binary mode.
void telnet_send(TelnetState& tn, uint8_t byte, std::vector<uint8_t>& out);
// The BREAK command.
void telnet_break(std::vector<uint8_t>& out);

// The link to the peer (line.cpp).
bool link_up();
// Takes over a connected socket; telnet starts the negotiation. A raw
// socket with probe turns telnet when its first bytes negotiate.
void link_attach_socket(int fd, bool telnet, bool probe = false);
// One data byte toward the peer (telnet encoded when it speaks telnet).
void link_send(uint8_t byte);
// Closes the link (no loss report).
void link_close();
long long now_us();

// Host bit rate for the rate code of mode register 2.
unsigned rate_for_code(int code);

// Non-blocking connect to HOST[:PORT]: the candidate addresses. Returns 0
// or -1 with error set.
struct Address {
  unsigned char bytes[128];
  unsigned length;
  int family;
};
// The host's resolver (getaddrinfo; tests put a stand-in here). Its
// results are released with freeaddrinfo.
extern int (*name_lookup)(const char* host, const char* port, const addrinfo* hints, addrinfo** out);
int resolve(const std::string& host, const std::string& port, std::vector<Address>& out, std::string& error);
// Starts a non-blocking connect; the socket, or -1 (errno set).
int connect_start(const Address& address);
// 1 connected, 0 still in progress, -1 failed (errno set).
int connect_check(int fd);
// Splits "HOST:PORT", "[V6]:PORT" or "HOST"; port empty when absent.
void split_host_port(const std::string& text, std::string& host, std::string& port);

// The built-in modem (line_modem.cpp).
void modem_reset();
void modem_put(uint8_t byte);                 // a byte from the program
void modem_remote(const uint8_t* bytes, size_t count);  // data from the remote
void modem_lost();                            // the remote closed
void modem_service();                         // timers, dialing
int modem_timeout_ms();
int modem_fd();                               // the dialing socket, else -1
void modem_dtr(bool on);
bool modem_carrier();
bool modem_gone();                            // the call lost its carrier; cleared by a dial
// The host the modem last handed to the resolver (for tests).
extern std::string dial_resolved;
void modem_close();

// Serial device speeds (line_speed.cpp). 0 or -1 when the device did
// not take the rate.
int serial_set_speed(int fd, unsigned rate);
unsigned serial_get_speed(int fd);

}  // namespace line
