// The built-in Hayes-style modem: AT commands in command state, dialing
// HOST[:PORT] over tcp or telnet, the "+++" escape with guard times.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/line_parts.h"
#include "platform/platform.h"

namespace line {

namespace {

enum class State { Command, Dialing, Online };
State state = State::Command;
bool held = false;  // a connection waits behind the command state (after +++)
bool carrier_lost = false;  // the last call ended by losing its carrier
bool dtr = true;
uint8_t s[27];
bool echo = true, verbose = true, quiet = false;

// The command line reader.
int reader = 0;  // 0 waiting for A, 1 after A, 2 reading the line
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
long long dial_deadline = 0, dial_check_at = 0;
std::string number_map_path;

enum Result { RESULT_OK = 0, RESULT_CONNECT = 1, RESULT_NO_CARRIER = 3, RESULT_ERROR = 4, RESULT_BUSY = 7, RESULT_NO_ANSWER = 8 };

long long scaled_us(double microseconds) { return static_cast<long long>(microseconds * clock_factor); }
long long guard_us() { return scaled_us(s[12] * 20000.0); }

void local(const std::string& text) {
  aux_receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string frame(const std::string& text) {
  std::string cr(1, static_cast<char>(s[3])), lf(1, static_cast<char>(s[4]));
  return cr + lf + text + cr + lf;
}

void say(Result result) {
  if (quiet) return;
  static const char* const words[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR", "", "NO DIALTONE", "BUSY", "NO ANSWER"};
  local(frame(verbose ? std::string(words[result]) : std::to_string(static_cast<int>(result))));
}

void say_connect() {
  if (quiet) return;
  uint8_t config[AUX_CONFIG_SIZE];
  read_config(config);
  unsigned rate = rate_for_code(config[AUX_RATE]);
  if (verbose) {
    local(frame("CONNECT " + std::to_string(rate)));
    return;
  }
  int code = 1;
  switch (rate) {
    case 1200: code = 5; break;
    case 2400: code = 10; break;
    case 4800: code = 11; break;
    case 9600: code = 12; break;
    case 19200: code = 14; break;
    case 38400: code = 28; break;
    default: code = 1;
  }
  local(frame(std::to_string(code)));
}

void defaults() {
  static const uint8_t initial[27] = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};
  for (int i = 0; i < 27; i++) s[i] = initial[i];
  echo = verbose = true;
  quiet = false;
}

void stop_dialing() {
  if (dial_fd >= 0) ::close(dial_fd);
  dial_fd = -1;
  dial_addresses.clear();
  dial_next = 0;
}

// Hangs up whatever is up; the caller says what follows.
void on_hook() {
  stop_dialing();
  link_close();
  held = false;
  plus_count = 0;
  state = State::Command;
}

// Tries the next address; false when none is left.
bool dial_next_address() {
  while (dial_next < dial_addresses.size()) {
    dial_fd = connect_start(dial_addresses[dial_next++]);
    if (dial_fd >= 0) return true;
  }
  return false;
}

void dial_failed(int error);

void connected() {
  int fd = dial_fd;
  dial_fd = -1;
  dial_addresses.clear();
  link_attach_socket(fd, dial_telnet, !dial_explicit);
  if (!link_up()) {  // reset at once, before our telnet offers went out
    dial_failed(ECONNRESET);
    return;
  }
  state = State::Online;
  held = false;
  plus_count = 0;
  last_tx_us = now_us();
  say_connect();
}

void dial_failed(int error) {
  on_hook();
  say(error == ETIMEDOUT ? RESULT_NO_ANSWER : RESULT_NO_CARRIER);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A phone number: digits with the usual dial punctuation and the wait
// and pause letters W and P.
bool phone_number(const std::string& text) {
  bool digit = false;
  for (char c : text) {
    if (is_digit(c)) digit = true;
    else if (!strchr("-()., WwPp*#+!@", c)) return false;
  }
  return digit;
}

// The key a number is looked up by: its digits (and * #); other texts as
// they are.
std::string number_key(const std::string& text) {
  if (!phone_number(text)) return text;
  std::string key;
  for (char c : text)
    if (is_digit(c) || c == '*' || c == '#') key.push_back(c);
  return key;
}

// HOST[:PORT] that is plainly an address: "[IPv6]", a dotted IPv4
// address, or a name with a letter in it; the port, if any, in digits.
// A bare number is none (the resolver would take it for a 32-bit address).
bool plain_address(const std::string& target, std::string& host, std::string& port) {
  split_host_port(target, host, port);
  if (host.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (!target.empty() && target[0] == '[') {
    in6_addr v6;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;  // four dotted decimals only
  if (phone_number(host)) return false;  // 555W1234 is no name
  bool letter = false;
  for (char c : host) {
    if (is_letter(c)) letter = true;
    else if (!is_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return letter;
}

// The number map: "NUMBER TARGET" lines, the target the last word; '#'
// starts a comment line. Empty when not found.
std::string mapped_target(const std::string& number) {
  if (number_map_path.empty()) return "";
  FILE* f = fopen(number_map_path.c_str(), "r");
  if (!f) return "";
  std::string key = number_key(number), found;
  char buffer[512];
  while (found.empty() && fgets(buffer, sizeof buffer, f)) {
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    size_t cut = text.find_last_of(" \t");
    if (cut == std::string::npos || cut < first) continue;
    std::string entry = text.substr(first, cut - first);
    std::string entry_key;
    for (char c : entry)
      if (c != ' ' && c != '\t') entry_key.push_back(c);
    if (number_key(entry_key) == key) found = text.substr(cut + 1);
  }
  fclose(f);
  return found;
}

// Strips "tcp:" or "telnet:" off target: 0 none, 1 tcp, 2 telnet.
int take_scheme(std::string& target) {
  auto has_prefix = [&](const char* p) {
    std::string lower;
    for (char c : target.substr(0, strlen(p))) lower.push_back(static_cast<char>(tolower(c)));
    return lower == p;
  };
  if (has_prefix("tcp:")) {
    target.erase(0, 4);
    return 1;
  }
  if (has_prefix("telnet:")) {
    target.erase(0, 7);
    return 2;
  }
  return 0;
}

// The dial string: [T|P] [tcp:|telnet:] HOST[:PORT], port 23 meaning
// telnet, or a phone number dialled through the number map. A number
// not in the map rings out: NO CARRIER after the S7 wait, and nothing
// is looked up or connected.
void dial(std::string text) {
  std::string target;
  for (char c : text)
    if (c != ' ' && c != '"') target.push_back(c);
  while (!target.empty() && (target.back() == ';' || target.back() == ',')) target.pop_back();
  std::string probe = target;
  if (take_scheme(probe) == 0 && !target.empty() && strchr("TtPp", target[0])) target.erase(0, 1);
  if (target.empty()) {
    say(RESULT_ERROR);
    return;
  }
  on_hook();
  carrier_lost = false;
  state = State::Dialing;
  dial_deadline = now_us() + scaled_us(s[7] * 1e6);
  dial_check_at = 0;
  std::string host, port;
  std::string address = target;
  int scheme = take_scheme(address);
  if (!plain_address(address, host, port)) {
    address = mapped_target(target);
    scheme = take_scheme(address);
    if (!plain_address(address, host, port)) return;  // rings until NO CARRIER
  }
  if (port.empty()) port = "23";
  dial_telnet = scheme == 2 || (scheme == 0 && port == "23");
  dial_explicit = scheme != 0;
  std::string error;
  dial_resolved = host;
  if (resolve(host, port, dial_addresses, error) < 0 || !dial_next_address()) dial_failed(ECONNREFUSED);
}

// Reads a decimal number at text[i]; -1 when there is none.
int number(const std::string& text, size_t& i) {
  int value = -1;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    value = (value < 0 ? 0 : value) * 10 + (text[i++] - '0');
    if (value > 100000) value = 100000;
  }
  return value;
}

bool flag(int value, bool& target) {
  if (value > 1) return false;
  target = value == 1;
  return true;
}

// Runs the commands after "AT".
void run(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
    if (c == ' ') continue;
    bool ok = true;
    switch (c) {
      case 'D':
        dial(text.substr(i));
        return;
      case 'A':
        number(text, i);
        say(RESULT_NO_CARRIER);
        return;
      case 'E': ok = flag(number(text, i), echo); break;
      case 'V': ok = flag(number(text, i), verbose); break;
      case 'Q': ok = flag(number(text, i), quiet); break;
      case 'H': {
        int v = number(text, i);
        if (v > 1) ok = false;
        else if (v <= 0) on_hook();
        break;
      }
      case 'O':
        number(text, i);
        if (held && link_up()) {
          state = State::Online;
          held = false;
          plus_count = 0;
          last_tx_us = now_us();
        } else {
          say(RESULT_NO_CARRIER);
        }
        return;
      case 'Z':
        number(text, i);
        on_hook();
        defaults();
        break;
      case 'I':
        number(text, i);
        if (!quiet) local(frame("VIRTUAL MODEM (tcp, telnet)"));
        break;
      case 'B': case 'C': case 'L': case 'M': case 'N': case 'P': case 'T': case 'W': case 'X': case 'Y':
        number(text, i);
        break;
      case '&': {
        char what = i < text.size() ? static_cast<char>(toupper(static_cast<unsigned char>(text[i++]))) : 0;
        number(text, i);
        if (what == 'F') defaults();
        else if (!what || !isalpha(static_cast<unsigned char>(what))) ok = false;
        break;
      }
      case 'S': {
        int reg = number(text, i);
        if (reg < 0) reg = 0;
        if (reg > 26) {
          ok = false;
          break;
        }
        if (i < text.size() && text[i] == '=') {
          i++;
          int value = number(text, i);
          if (value > 255) ok = false;
          else s[reg] = static_cast<uint8_t>(value < 0 ? 0 : value);
        } else if (i < text.size() && text[i] == '?') {
          i++;
          char digits[8];
          snprintf(digits, sizeof digits, "%03u", s[reg]);
          local(frame(digits));
        } else {
          ok = false;
        }
        break;
      }
      default:
        ok = false;
    }
    if (!ok) {
      say(RESULT_ERROR);
      return;
    }
  }
  say(RESULT_OK);
}

void command_byte(uint8_t raw) {
  if (echo) aux_receive(&raw, 1);
  char c = static_cast<char>(raw & 0x7F);
  switch (reader) {
    case 0:
      if (c == 'A' || c == 'a') reader = 1;
      break;
    case 1:
      if (c == 'T' || c == 't') {
        reader = 2;
        command_line.clear();
      } else if (c == '/') {
        reader = 0;
        run(last_line);
      } else if (c != 'A' && c != 'a') {
        reader = 0;
      }
      break;
    default:
      if (c == static_cast<char>(s[3])) {
        reader = 0;
        last_line = command_line;
        if (command_line.size() > 250) say(RESULT_ERROR);
        else run(command_line);
      } else if (c == static_cast<char>(s[5]) || c == 0x7F) {
        if (command_line.empty()) reader = 1;
        else command_line.pop_back();
      } else if (c >= ' ' && command_line.size() <= 250) {
        command_line.push_back(c);
      }
  }
}

// "+++" followed by a guard time of silence: back to command state.
bool escape_due(long long now) {
  if (state != State::Online || plus_count != 3 || now - plus_us < guard_us()) return false;
  state = State::Command;
  held = true;
  plus_count = 0;
  reader = 0;
  say(RESULT_OK);
  return true;
}

void online_byte(uint8_t byte) {
  long long now = now_us();
  long long guard = guard_us();
  if (byte == s[2] && s[2] < 128) {
    if (plus_count > 0 && plus_count < 3 && now - plus_us < guard)
      plus_count++;
    else if (now - last_tx_us >= guard)
      plus_count = 1;
    else
      plus_count = 0;
    plus_us = now;
  } else {
    plus_count = 0;
  }
  last_tx_us = now;
  link_send(byte);
}

}  // namespace

void modem_reset() {
  on_hook();
  carrier_lost = false;
  defaults();
  dtr = true;
  reader = 0;
  command_line.clear();
  last_line.clear();
}

void modem_put(uint8_t byte) {
  if (!dtr) return;
  escape_due(now_us());  // the guard time may have ended unserviced
  switch (state) {
    case State::Online:
      online_byte(byte);
      break;
    case State::Dialing:  // a key aborts the dial
      on_hook();
      say(RESULT_NO_CARRIER);
      break;
    case State::Command:
      command_byte(byte);
      break;
  }
}

void modem_remote(const uint8_t* bytes, size_t count) {
  if (state == State::Online) aux_receive(bytes, count);
}

void modem_lost() {
  bool was_up = state == State::Online || held;
  stop_dialing();
  held = false;
  plus_count = 0;
  state = State::Command;
  if (was_up) {
    carrier_lost = true;
    say(RESULT_NO_CARRIER);
  }
}

void modem_service() {
  long long now = now_us();
  escape_due(now);
  if (state == State::Dialing && dial_fd < 0 && now >= dial_deadline) {
    on_hook();
    say(RESULT_NO_CARRIER);
  } else if (state == State::Dialing && dial_fd >= 0) {
    dial_check_at = 0;
    int r = connect_check(dial_fd);
    if (r == 1) {
      connected();
    } else if (r < 0) {
      int error = errno;
      ::close(dial_fd);
      dial_fd = -1;
      if (!dial_next_address()) dial_failed(error);
    } else if (now >= dial_deadline) {
      dial_failed(ETIMEDOUT);
    }
  }
}

int modem_timeout_ms() {
  long long now = now_us();
  long long at = -1;
  if (state == State::Online && plus_count == 3) at = plus_us + guard_us();
  if (state == State::Dialing && dial_fd < 0) {
    if (at < 0 || dial_deadline < at) at = dial_deadline;
  } else if (state == State::Dialing) {
    if (dial_check_at == 0) dial_check_at = now + 10000;
    if (at < 0 || dial_check_at < at) at = dial_check_at;
  }
  if (at < 0) return -1;
  long long left = at - now;
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

int modem_fd() { return state == State::Dialing ? dial_fd : -1; }

void modem_dtr(bool on) {
  dtr = on;
  if (on) return;
  bool was_up = state != State::Command || held;
  on_hook();
  reader = 0;
  if (was_up) {
    carrier_lost = true;
    say(RESULT_NO_CARRIER);
  }
}

bool modem_carrier() { return state == State::Online || held; }

bool modem_gone() { return carrier_lost; }

void modem_set_number_map(const std::string& path) { number_map_path = path; }

std::string dial_resolved;

void modem_close() { on_hook(); }

}  // namespace line
