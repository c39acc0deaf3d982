// The built-in modem's command state: the AT command reader and parser,
// the S-registers, and the result codes.
#include <cctype>
#include <cstdio>
#include <string>

#include "platform/line.h"
#include "platform/line_modem.h"
#include "platform/line_rates.h"

namespace line {

namespace {

// Turns the bytes typed in command state into modem actions and replies. command_byte recognises
// AT, gathers the line up to CR and passes it to run, which works through the commands from left
// to right. Settings land in the shared modem record, where the call handling reads them, while
// dialing, answering and hanging up go to the call functions. Replies enter the receive queue as
// if they had come over the line.
Modem& M = modem;

void local(const std::string& text) { aux_receive(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

std::string frame(const std::string& text) {
  std::string cr(1, static_cast<char>(M.s[S_CR])), lf(1, static_cast<char>(M.s[S_LF]));
  return cr + lf + text + cr + lf;
}

// A result code: framed words (ATV1), or its number and CR (ATV0).
std::string result_frame(const std::string& words, int number) {
  if (M.verbose) return frame(words);
  return std::to_string(number) + static_cast<char>(M.s[S_CR]);
}

// The numeric CONNECT result by rate code (1, plain CONNECT, for rates
// without a code of their own).
const uint8_t connect_codes[LINE_RATE_CODES] = {1, 1, 1, 1, 1, 1, 1, 1, 5, 1, 1, 10, 11, 12, 14, 28};

// Reads a decimal number at text[i]; -1 when there is none.
int number(const std::string& text, size_t& i) {
  int value = -1;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    value = (value < 0 ? 0 : value) * 10 + (text[i++] - '0');
    // The cap keeps a long digit string from overflowing while all its digits are still consumed.
    if (value > 100000) value = 100000;
  }
  return value;
}

bool flag(int value, bool& target) {
  // A missing number arrives as -1 and clears the flag, so ATE equals ATE0; 2 and up leave it
  // unchanged.
  if (value > 1) return false;
  target = value == 1;
  return true;
}

// ATSn=v and ATSn?; false for an error.
bool s_register(const std::string& text, size_t& i) {
  int reg = number(text, i);
  if (reg < 0) reg = 0;
  if (reg >= S_REGISTERS) return false;
  if (i < text.size() && text[i] == '=') {
    i++;
    int value = number(text, i);
    if (value > 255) return false;
    M.s[reg] = static_cast<uint8_t>(value < 0 ? 0 : value);
    return true;
  }
  if (i < text.size() && text[i] == '?') {
    i++;
    char digits[8];
    snprintf(digits, sizeof digits, "%03u", M.s[reg]);
    local(frame(digits));
    return true;
  }
  return false;
}

// Runs the commands after "AT".
void run(const std::string& text) {
  // The first error stops the line but undoes nothing: ATE0Q5 turns echo off, then answers ERROR.
  size_t i = 0;
  while (i < text.size()) {
    char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
    if (c == ' ') continue;
    bool ok = true;
    switch (c) {
      case 'D':
        // The rest of the line is the dial string, and dial reports its own result, so the closing
        // OK is skipped.
        dial(text.substr(i));
        return;
      case 'A':
        number(text, i);
        if (!answer_call()) say(RESULT_NO_CARRIER);
        return;
      case 'E':
        ok = flag(number(text, i), M.echo);
        break;
      case 'V':
        ok = flag(number(text, i), M.verbose);
        break;
      case 'Q':
        ok = flag(number(text, i), M.quiet);
        break;
      case 'H': {
        int v = number(text, i);
        if (v > 1)
          ok = false;
        else if (v <= 0)
          on_hook();
        break;
      }
      case 'O':
        number(text, i);
        if (!resume_online()) say(RESULT_NO_CARRIER);
        return;
      case 'Z':
        number(text, i);
        on_hook();
        modem_defaults();
        break;
      case 'I':
        number(text, i);
        if (!M.quiet) local(frame("VIRTUAL MODEM (tcp, telnet)"));
        break;
      case 'B':
      case 'C':
      case 'L':
      case 'M':
      case 'N':
      case 'P':
      case 'T':
      case 'W':
      case 'X':
      case 'Y':
        // Accepted without effect; the number is consumed so that parsing resumes at the next
        // command.
        number(text, i);
        break;
      case '&': {
        // A bare & at the end yields 0 and is an error, while letters other than F pass without
        // effect.
        char what = i < text.size() ? static_cast<char>(toupper(static_cast<unsigned char>(text[i++]))) : 0;
        number(text, i);
        if (what == 'F')
          modem_defaults();
        else if (!what || !isalpha(static_cast<unsigned char>(what)))
          ok = false;
        break;
      }
      case 'S':
        ok = s_register(text, i);
        break;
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

}  // namespace

void say(Result result) {
  if (M.quiet) return;
  // Indexed by Result, so the order must follow its values; the empty entry fills place 5, which
  // Result does not use.
  static const char* const words[] = {"OK", "CONNECT",     "RING", "NO CARRIER", "ERROR",
                                      "",   "NO DIALTONE", "BUSY", "NO ANSWER"};
  local(result_frame(words[result], static_cast<int>(result)));
}

void say_connect() {
  if (M.quiet) return;
  int code = the_line.controller.mode2 & 0x0F;
  local(result_frame("CONNECT " + std::to_string(LINE_RATES[code]), connect_codes[code]));
}

void modem_defaults() {
  // Registers past S12 have no value listed and so become 0.
  static const uint8_t initial[S_REGISTERS] = {0, 0, '+', '\r', '\n', 8, 2, 50, 2, 6, 14, 95, 50};
  for (int i = 0; i < S_REGISTERS; i++) M.s[i] = initial[i];
  M.echo = M.verbose = true;
  M.quiet = false;
}

void command_byte(uint8_t raw) {
  if (M.echo) aux_receive(&raw, 1);
  // Bit 7 is ignored for matching, so C1h reads as A, while the echo above returns the byte
  // unchanged.
  char c = static_cast<char>(raw & 0x7F);
  switch (M.reader) {
    case 0:
      if (c == 'A' || c == 'a') M.reader = 1;
      break;
    case 1:
      if (c == 'T' || c == 't') {
        M.reader = 2;
        M.command_line.clear();
      } else if (c == '/') {
        M.reader = 0;
        run(M.last_line);
      } else if (c != 'A' && c != 'a') {
        M.reader = 0;
      }
      break;
    default:
      if (c == static_cast<char>(M.s[S_CR])) {
        M.reader = 0;
        M.last_line = M.command_line;
        // The reader stores up to 251 characters; the 251st marks the line as too long, so it is
        // refused rather than run cut short.
        if (M.command_line.size() > 250)
          say(RESULT_ERROR);
        else
          run(M.command_line);
      } else if (c == static_cast<char>(M.s[S_BACKSPACE]) || c == 0x7F) {
        // A backspace on an empty line takes back the T, so the reader waits for T or / again.
        if (M.command_line.empty())
          M.reader = 1;
        else
          M.command_line.pop_back();
      } else if (c >= ' ' && M.command_line.size() <= 250) {
        M.command_line.push_back(c);
      }
  }
}

}  // namespace line
