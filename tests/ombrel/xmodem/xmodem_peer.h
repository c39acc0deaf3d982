// Frames, scripted XMODEM peers and helpers for the ombrel XMODEM tests.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/xmodem/xmodem.h"
#include "tests/support/scripted.h"
#include "tests/support/xmodem_wire.h"

// 128 bytes of block data that differ from block to block.
inline std::string xm_data(int number) {
  std::string d(128, 0);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<char>((number * 7 + i * 13 + number / 256) & 0xFF);
  return d;
}

// File contents with every byte value, in an order that changes along the file.
inline std::string file_bytes(size_t n) {
  std::string d(n, 0);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
  return d;
}

// One frame, or one single byte (EOT, CAN), of what the sender sent.
struct SentFrame {
  uint8_t header = 0, number = 0, complement = 0;
  std::string data;
  bool check_ok = false;
  bool whole = true;  // false: the frame ended before its check
};

inline std::vector<SentFrame> parse_sent(const std::string& sent, bool crc) {
  std::vector<SentFrame> frames;
  size_t at = 0;
  while (at < sent.size()) {
    SentFrame f;
    f.header = static_cast<uint8_t>(sent[at]);
    if (f.header != 0x01) {
      frames.push_back(f);
      at++;
      continue;
    }
    size_t total = 3 + 128 + (crc ? 2 : 1);
    if (at + 131 > sent.size()) break;
    f.number = static_cast<uint8_t>(sent[at + 1]);
    f.complement = static_cast<uint8_t>(sent[at + 2]);
    f.data = sent.substr(at + 3, 128);
    // A frame cut before its check (keyboard abort) is followed by CAN.
    if (at + total > sent.size() ||
        (sent[at + 131] == '\x18' && xm_frame(f.number, f.data, crc) != sent.substr(at, total))) {
      f.whole = false;
      frames.push_back(f);
      at += 131;
      continue;
    }
    f.check_ok = xm_frame(f.number, f.data, crc) == sent.substr(at, total);
    frames.push_back(f);
    at += total;
  }
  return frames;
}

inline void reset_xmodem_state() {
  if (!capture_store.capture_area) alloc_capture_store();
  term_config.xmodem_crc = 0;
  xmodem_receiver = {-1, 0, 1, 0};
  xmodem_sender = {-1, 1, 0, 0, 0, 0};
}
