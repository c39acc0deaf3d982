// XMODEM on a scripted line: frames as a sender puts them on the wire and
// scripted peers for a receiver and a sender under test.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "common/crc.h"
#include "tests/support/scripted.h"

// One block: SOH (STX for 1024 bytes), number, complement, data, check.
// mask clears bits as a seven-bit line would.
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
