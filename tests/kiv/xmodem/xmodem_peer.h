// Scripted XMODEM peers and frame helpers for the receiver and sender tests.
#pragma once
#include <string>
#include <vector>

#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/xmodem/xmodem.h"
#include "tests/support/scripted.h"
#include "tests/support/xmodem_wire.h"

// Block data of the given length, derived from the block number.
inline std::string xm_data(int number, size_t length = 128, uint8_t mask = 0xFF) {
  std::string d(length, 0);
  for (size_t i = 0; i < length; i++) d[i] = static_cast<char>((number * 7 + i * 13) & mask);
  return d;
}

inline std::string xm_pathname(const std::string& name, const std::string& note = "") {
  std::string d = name;
  d += '\0';
  if (!note.empty()) {
    d += note;
    d += '\0';
  }
  d.resize(128, '\0');
  return xm_frame(0, d, true);
}

// One frame parsed off what the sender sent.
struct SentFrame {
  uint8_t header = 0, number = 0, complement = 0;
  std::string data;
  bool check_ok = false;
};

// Splits what the sender sent into frames and single bytes (EOT, CAN).
// crc_from: index of the first frame that carries a CRC (others a checksum).
inline std::vector<SentFrame> parse_sent(const std::string& sent, size_t crc_from = 0) {
  std::vector<SentFrame> frames;
  size_t at = 0;
  while (at < sent.size()) {
    SentFrame f;
    f.header = static_cast<uint8_t>(sent[at]);
    if (f.header != 0x01 && f.header != 0x02) {
      frames.push_back(f);
      at++;
      continue;
    }
    size_t len = f.header == 0x02 ? 1024 : 128;
    bool crc = frames.size() >= crc_from;
    size_t total = 3 + len + (crc ? 2 : 1);
    if (at + total > sent.size()) break;
    f.number = static_cast<uint8_t>(sent[at + 1]);
    f.complement = static_cast<uint8_t>(sent[at + 2]);
    f.data = sent.substr(at + 3, len);
    f.check_ok = xm_frame(f.number, f.data, crc) == sent.substr(at, total);
    frames.push_back(f);
    at += total;
  }
  return frames;
}

inline void reset_transfer_state() {
  set_option_defaults();
  clear_command_options();
  close_receive_file(0);
  close_transmit_file();
  error_total = 0;
}
