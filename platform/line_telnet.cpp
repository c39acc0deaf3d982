// Telnet on the line: negotiation, IAC doubling, CR NUL, and the probe
// of a raw call for telnet.
#include <cstring>

#include "platform/line.h"
#include "platform/line_parts.h"

namespace line {

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, BRK = 243, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;

enum : uint8_t { S_DATA, S_IAC, S_OPTION, S_SB, S_SB_IAC, S_CR };

// A subnegotiation longer than this has lost its IAC SE: back to data.
constexpr uint16_t SB_LIMIT = 1024;

// An option we refused and said so: a repeated offer gets no answer.
constexpr uint8_t TN_REFUSED = 3;

bool we_do(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }
bool they_may(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA || option == OPT_ECHO; }

void send3(std::vector<uint8_t>& out, uint8_t command, uint8_t option) {
  out.push_back(IAC);
  out.push_back(command);
  out.push_back(option);
}

// Answers one request, never repeating what the remote already knows: a
// request that confirms the agreed state, or repeats one we refused, gets
// no answer, so no offer can make us loop.
void negotiate(TelnetState& tn, uint8_t command, uint8_t option, std::vector<uint8_t>& out) {
  uint8_t& us = tn.us[option];
  uint8_t& him = tn.him[option];
  switch (command) {
    case DO:
      if (!we_do(option)) {
        if (us != TN_REFUSED) send3(out, WONT, option);
        us = TN_REFUSED;
      } else if (us == TN_NO) {
        us = TN_YES;
        send3(out, WILL, option);
      } else {
        us = TN_YES;
      }
      break;
    case DONT:
      if (us == TN_YES) send3(out, WONT, option);
      if (us != TN_REFUSED) us = TN_NO;
      break;
    case WILL:
      if (!they_may(option)) {
        if (him != TN_REFUSED) send3(out, DONT, option);
        him = TN_REFUSED;
      } else if (him == TN_NO) {
        him = TN_YES;
        send3(out, DO, option);
      } else {
        him = TN_YES;
      }
      break;
    case WONT:
      if (him == TN_YES) send3(out, DONT, option);
      if (him != TN_REFUSED) him = TN_NO;
      break;
  }
}

}  // namespace

void telnet_start(TelnetState& tn, std::vector<uint8_t>& out) {
  tn = TelnetState{};
  for (uint8_t option : {OPT_BINARY, OPT_SGA}) {
    tn.us[option] = TN_WANT_YES;
    send3(out, WILL, option);
    tn.him[option] = TN_WANT_YES;
    send3(out, DO, option);
  }
}

void telnet_receive(TelnetState& tn, const uint8_t* in, size_t count, std::vector<uint8_t>& data,
                    std::vector<uint8_t>& answers) {
  for (size_t i = 0; i < count; i++) {
    uint8_t b = in[i];
    switch (tn.state) {
      case S_CR:
        tn.state = S_DATA;
        if (b == 0) break;  // CR NUL is a bare CR
        [[fallthrough]];
      case S_DATA:
        if (b == IAC) {
          tn.state = S_IAC;
        } else {
          data.push_back(b);
          // CR NUL only from a server that refused BINARY; one that never
          // answered sends its bytes as they are.
          if (b == '\r' && tn.him[OPT_BINARY] == TN_NO) tn.state = S_CR;
        }
        break;
      case S_IAC:
        if (b == IAC) {
          data.push_back(IAC);
          tn.state = S_DATA;
        } else if (b >= WILL) {
          tn.command = b;
          tn.state = S_OPTION;
        } else if (b == SB) {
          tn.state = S_SB;
          tn.sb_length = 0;
        } else {
          tn.state = S_DATA;  // NOP, GA, the synch's DM, AYT and the rest: dropped
        }
        break;
      case S_OPTION:
        negotiate(tn, tn.command, b, answers);
        tn.state = S_DATA;
        break;
      case S_SB:
        if (++tn.sb_length > SB_LIMIT) {
          tn.state = S_DATA;
          i--;  // this byte is data again
        } else if (b == IAC) {
          tn.state = S_SB_IAC;
        }
        break;
      case S_SB_IAC:
        if (b == SE) {
          tn.state = S_DATA;
        } else if (b == IAC) {
          tn.state = S_SB;  // a doubled 0xFF inside
        } else {
          tn.state = S_IAC;  // a command cuts the subnegotiation short
          i--;
        }
        break;
      default:
        tn.state = S_DATA;
    }
  }
}

void telnet_send(TelnetState& tn, uint8_t byte, std::vector<uint8_t>& out) {
  out.push_back(byte);
  if (byte == IAC) out.push_back(IAC);
  if (byte == '\r' && tn.us[OPT_BINARY] != TN_YES) out.push_back(0);
}

void telnet_break(std::vector<uint8_t>& out) {
  out.push_back(IAC);
  out.push_back(BRK);
}

void telnet_link_break(bool on) {
  if (!on || !link_up() || !the_line.link.telnet) return;
  telnet_break(the_line.link.tx);
  flush_blocking();
}

}  // namespace line

// Telnet on the open line: decoding what arrives, and the probe of a raw
// call that may turn out to be telnet. Among its first bytes, and before
// we send anything, IAC with WILL, WONT, DO, DONT or SB switches it to
// telnet from that byte on. An IAC ending a read waits for the next.
namespace line {

namespace {

constexpr long long PROBE_HOLD_US = 50000;  // then a held IAC is data
std::vector<uint8_t> rx_data, rx_answers;

bool telnet_command(uint8_t b) { return b >= 250 && b <= 254; }

// Received bytes of the link to the program (telnet decoded on a telnet
// link).
void deliver(const uint8_t* data, size_t count) {
  Link& link = the_line.link;
  if (link.telnet) {
    rx_data.clear();
    rx_answers.clear();
    telnet_receive(link.tn, data, count, rx_data, rx_answers);
    link.tx.insert(link.tx.end(), rx_answers.begin(), rx_answers.end());
    data = rx_data.data();
    count = rx_data.size();
  }
  if (count == 0) return;
  const Kind* kind = the_line.kind;
  if (kind->receive)
    kind->receive(data, count);
  else
    aux_receive(data, count);
}

}  // namespace

void release_held() {
  Link& link = the_line.link;
  if (link.probe_held.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(link.probe_held);
  deliver(bytes.data(), bytes.size());
}

void take_received(const uint8_t* buffer, size_t n) {
  Link& link = the_line.link;
  if (link.telnet || link.probe_left == 0) {
    deliver(buffer, n);
    return;
  }
  std::vector<uint8_t> bytes(link.probe_held);
  link.probe_held.clear();
  bytes.insert(bytes.end(), buffer, buffer + n);
  size_t limit = bytes.size() < link.probe_left ? bytes.size() : link.probe_left;
  for (size_t i = 0; i < limit; i++) {
    if (bytes[i] != 0xFF) continue;
    if (i + 1 == bytes.size()) {
      deliver(bytes.data(), i);
      link.probe_held.push_back(0xFF);
      link.probe_held_until = now_us() + PROBE_HOLD_US;
      link.probe_left -= i;
      return;
    }
    if (telnet_command(bytes[i + 1])) {
      deliver(bytes.data(), i);
      link.probe_left = 0;
      link.telnet = true;
      telnet_start(link.tn, link.tx);
      deliver(bytes.data() + i, bytes.size() - i);
      return;
    }
  }
  link.probe_left -= limit;
  deliver(bytes.data(), bytes.size());
}

}  // namespace line
