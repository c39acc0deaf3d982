// The built-in modem's parts (platform internal): its record, its
// S-registers, and what its call handling and command parser share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/line_parts.h"

namespace line {

// S-register numbers.
enum SRegister : uint8_t {
  S_ANSWER_RINGS = 0,    // rings before answering, 0 never
  S_RING_COUNT = 1,      // rings counted so far
  S_ESCAPE = 2,          // the escape character ('+'; 128 and up: none)
  S_CR = 3,              // ends a command line and frames replies
  S_LF = 4,              // frames replies
  S_BACKSPACE = 5,       // takes back a character of the command line
  S_DIAL_TONE_WAIT = 6,  // seconds
  S_CARRIER_WAIT = 7,    // seconds a dial may take
  S_COMMA_PAUSE = 8,     // seconds
  S_CARRIER_DETECT = 9,  // tenths of a second
  S_CARRIER_LOSS = 10,   // tenths of a second
  S_TONE_LENGTH = 11,    // milliseconds
  S_GUARD = 12,          // fiftieths of a second of silence around the escape
  S_REGISTERS = 27,
};

enum Result {
  RESULT_OK = 0,
  RESULT_CONNECT = 1,
  RESULT_RING = 2,
  RESULT_NO_CARRIER = 3,
  RESULT_ERROR = 4,
  RESULT_BUSY = 7,
  RESULT_NO_ANSWER = 8
};

enum class ModemState { Command, Dialing, Online };

// The modem, reset in one assignment when the line opens.
struct Modem {
  ModemState state = ModemState::Command;
  bool held = false;          // a connection waits behind the command state (after +++)
  bool carrier_lost = false;  // the last call ended by losing its carrier
  bool dtr = true;
  uint8_t s[S_REGISTERS] = {};
  bool echo = true, verbose = true, quiet = false;
  // The command line reader: 0 waiting for A, 1 after A, 2 reading the line.
  int reader = 0;
  std::string command_line, last_line;
  // The escape: count of escape characters and when they came.
  int plus_count = 0;
  long long last_tx_us = 0, plus_us = 0;
  // Dialing.
  int dial_fd = -1;
  std::vector<Address> dial_addresses;
  size_t dial_next = 0;
  bool dial_telnet = false;
  bool dial_explicit = false;  // tcp: or telnet: was given
  bool dial_stays = false;     // ATD...;: back to command state once connected
  long long dial_deadline = 0, dial_check_at = 0;
  long long dial_begin_at = 0;  // after the dial string's comma pauses
};
extern Modem modem;
extern std::string number_map_path;

// Call handling (line_modem.cpp).
long long scaled_us(double microseconds);
void on_hook();  // hangs up whatever is up; the caller says what follows
void dial(const std::string& text);
bool resume_online();  // after +++: back online; false when no call waits
void go_online();

// Answer mode (line_modem_answer.cpp): --listen=[ADDRESS:]PORT takes
// calls; each rings, ATA or S0 rings answer it, a caller while the line
// is in use hears the busy text.
extern std::string listen_spec;
int answer_open(std::string& error);  // 0, or -1 with error set
void answer_close();
void answer_service();  // callers, rings, auto-answer
int answer_timeout_ms();
int answer_fd();     // the listening socket, -1 when none
bool answer_call();  // ATA: false when nobody rings

// Commands (line_modem_commands.cpp).
void modem_defaults();            // registers and flags as at power-on
void command_byte(uint8_t byte);  // a byte from the program in command state
void say(Result result);
void say_connect();

// The dial string (line_modem_numbers.cpp): [T|P] [tcp:|telnet:]
// HOST[:PORT], or a phone number looked up in the number map. 1 with
// host, port (23 when none) and scheme (0 none, 1 tcp, 2 telnet); 0 for
// a number with no address (it rings out; why says why); -1 for an empty
// dial string.
int dial_target(const std::string& text, std::string& host, std::string& port, int& scheme, std::string& why);

}  // namespace line
