// The built-in modem's dial string: an address given outright, or a phone
// number looked up in the number map (--numbers=FILE).
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/line.h"
#include "platform/line_modem.h"

namespace line {

std::string number_map_path;

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A phone number: digits with the usual dial punctuation and the wait
// and pause letters W and P.
bool phone_number(const std::string& text) {
  bool digit = false;
  for (char c : text) {
    if (is_digit(c))
      digit = true;
    else if (!strchr("-()., WwPp*#+!@", c))
      return false;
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
  if (phone_number(host)) return false;                         // 555W1234 is no name
  bool letter = false;
  for (char c : host) {
    if (is_letter(c))
      letter = true;
    else if (!is_digit(c) && c != '.' && c != '-' && c != '_')
      return false;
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

}  // namespace

int dial_target(const std::string& text, std::string& host, std::string& port, int& scheme, std::string& why) {
  std::string target;
  for (char c : text)  // a comma pauses and ';' stays in command state (the caller's part)
    if (c != ' ' && c != '"' && c != ',' && c != ';') target.push_back(c);
  std::string probe = target;
  if (take_scheme(probe) == 0 && !target.empty() && strchr("TtPp", target[0])) target.erase(0, 1);
  if (target.empty()) return -1;
  std::string address = target;
  scheme = take_scheme(address);
  if (!plain_address(address, host, port)) {
    address = mapped_target(target);
    scheme = take_scheme(address);
    if (!plain_address(address, host, port)) {
      if (!phone_number(target))
        why = target + " is neither an address (HOST:PORT) nor a phone number";
      else if (number_map_path.empty())
        why = "no number map to look up " + target + " (--numbers=FILE)";
      else if (address.empty())
        why = target + " is not in the number map " + number_map_path;
      else
        why = "the number map gives " + target + " no address (HOST:PORT)";
      return 0;
    }
  }
  if (port.empty()) port = "23";
  return 1;
}

void modem_set_number_map(const std::string& path) { number_map_path = path; }

}  // namespace line
