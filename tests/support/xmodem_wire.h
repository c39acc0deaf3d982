// XMODEM on a scripted line, for both programs' tests: block data, frames
// as a sender puts them on the wire, a parser for what a sender sent, and
// scripted peers for a receiver and a sender under test. The CRC here is
// the test's own, checked against the published check value, so a fault
// in the programs' CRC cannot hide behind the frames it is tested with.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted.h"

// CRC-16 as XMODEM uses it (polynomial 1021h, start 0, no reflection),
// bit by bit.
constexpr uint16_t wire_crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc = static_cast<uint16_t>(crc ^ (b << 8));
    for (int bit = 0; bit < 8; bit++) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}
static_assert(wire_crc16("123456789") == 0x31C3);

// Block data of the given length, derived from the block number (blocks
// 256 apart differ too).
inline std::string xm_data(int number, size_t length = 128, uint8_t mask = 0xFF) {
  std::string d(length, 0);
  for (size_t i = 0; i < length; i++) d[i] = static_cast<char>((number * 7 + i * 13 + number / 256) & mask);
  return d;
}

// File contents with every byte value, in an order that changes along the file.
inline std::string file_bytes(size_t n) {
  std::string d(n, 0);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
  return d;
}

// One block: SOH (STX for 1024 bytes), number, complement, data, check.
// mask clears bits as a seven-bit line would.
inline std::string xm_frame(int number, const std::string& data, bool crc, uint8_t mask = 0xFF) {
  std::string f;
  f += static_cast<char>(data.size() == 1024 ? 0x02 : 0x01);
  f += static_cast<char>(number & 0xFF & mask);
  f += static_cast<char>((255 - (number & 0xFF)) & mask);
  f += data;
  if (crc) {
    uint16_t c = wire_crc16(data);
    f += static_cast<char>(c >> 8);
    f += static_cast<char>(c & 0xFF);
  } else {
    uint8_t sum = 0;
    for (unsigned char b : data) sum = static_cast<uint8_t>(sum + b);
    f += static_cast<char>(sum & mask);
  }
  return f;
}

// The batch pathname block (block 0, CRC): name, NUL, an optional note.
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

// One frame, or one single byte (EOT, CAN), of what the sender sent.
struct SentFrame {
  uint8_t header = 0, number = 0, complement = 0;
  std::string data;
  bool check_ok = false;
  bool whole = true;  // false: the frame ended before its check (then CAN)
};

// Splits what the sender sent into frames and single bytes (EOT, CAN).
// crc_from: index of the first frame that carries a CRC (the others carry
// a checksum); CHECKSUM_ONLY for none.
constexpr size_t CHECKSUM_ONLY = static_cast<size_t>(-1);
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
    size_t body = 3 + len;
    size_t total = body + (crc ? 2 : 1);
    if (at + body > sent.size()) break;
    f.number = static_cast<uint8_t>(sent[at + 1]);
    f.complement = static_cast<uint8_t>(sent[at + 2]);
    f.data = sent.substr(at + 3, len);
    bool matches = at + total <= sent.size() && xm_frame(f.number, f.data, crc) == sent.substr(at, total);
    // A frame cut before its check (a keyboard abort) is followed by CAN.
    if (!matches && (at + total > sent.size() || sent[at + body] == '\x18')) {
      f.whole = false;
      frames.push_back(f);
      at += body;
      continue;
    }
    f.check_ok = matches;
    frames.push_back(f);
    at += total;
  }
  return frames;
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
// sent or flushed something since its last wait (or at its first wait),
// the next reply arrives; "" is a reply of silence.
struct ReceiverPeer {
  std::deque<std::string> replies;
  size_t seen = 0;
  bool started = false;
  void install(Scripted& s) {
    s.on_wait = [this](Scripted& sc, long) {
      if (!sc.remote.empty() || replies.empty()) return;
      size_t now = sc.sent.size() + static_cast<size_t>(sc.flushes);
      if (started && now == seen) return;
      started = true;
      seen = now;
      sc.remote += replies.front();
      replies.pop_front();
    };
  }
};

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
