// Scripted XMODEM peers and frame helpers for the receiver and sender tests.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "common/crc.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/xmodem/xmodem.h"
#include "tests/support/scripted.h"

inline std::string xm_frame(int number, const std::string& data, bool crc, uint8_t mask = 0xFF) {
  std::string f;
  f += static_cast<char>(data.size() == 1024 ? 0x02 : 0x01);
  f += static_cast<char>(number & 0xFF & mask);
  f += static_cast<char>((255 - (number & 0xFF)) & mask);
  f += data;
  if (crc) {
    uint16_t c = 0;
    for (unsigned char b : data) c = update_crc(b, c);
    c = update_crc(0, update_crc(0, c));
    f += static_cast<char>(c >> 8);
    f += static_cast<char>(c & 0xFF);
  } else {
    uint8_t sum = 0;
    for (unsigned char b : data) sum = static_cast<uint8_t>(sum + b);
    f += static_cast<char>(sum & mask);
  }
  return f;
}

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

// A sending peer for the receiver: each time the receiver sends C, NAK or
// ACK, the next chunk (if any) arrives at once, as on a fast link, so a
// receiver that purged the line after its reply would lose it.
struct SenderPeer {
  std::deque<std::string> chunks;
  void install(Scripted& s) {
    s.on_send = [this](Scripted& sc, uint8_t b) {
      if ((b == 'C' || b == 0x15 || b == 0x06) && !chunks.empty()) {
        sc.remote += chunks.front();
        chunks.pop_front();
      }
    };
  }
};

// A receiving peer for the sender: whenever the sender waits after having
// sent something new (or at its first wait), the next reply arrives.
struct ReceiverPeer {
  std::deque<std::string> replies;
  size_t seen = 0;
  bool started = false;
  void install(Scripted& s) {
    s.on_wait = [this](Scripted& sc, long) {
      if (!sc.remote.empty() || replies.empty()) return;
      if (started && sc.sent.size() == seen) return;
      started = true;
      seen = sc.sent.size();
      sc.remote += replies.front();
      replies.pop_front();
    };
  }
};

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

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
