// Kermit packets for the tests, and scripted remotes that answer the
// packets the program sends: one that sends files, one that receives them.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ombrel/kermit/kermit.h"
#include "tests/support/scripted.h"

struct KPacket {
  char type = 0;
  int seq = 0;
  std::string data;
};

inline char kchar(int v) { return static_cast<char>(v + 32); }

// SOH, LEN, SEQ, TYPE, data, CHECK, CR.
inline std::string kpacket(char type, int seq, const std::string& data) {
  std::string p;
  p += '\x01';
  p += kchar(static_cast<int>(data.size()) + 3);
  p += kchar(seq);
  p += type;
  p += data;
  unsigned s = 0;
  for (size_t i = 1; i < p.size(); i++) s = (s + static_cast<uint8_t>(p[i])) & 0xFF;
  p += kchar((s + (s >> 6)) & 63);
  p += '\r';
  return p;
}

// CRC-16 of the type-3 check, bit by bit (reflected 8408h, start 0).
inline unsigned kcrc16(const std::string& bytes) {
  unsigned crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  return crc;
}

// The block check characters of type chkt over bytes.
inline std::string kcheck(const std::string& bytes, int chkt) {
  unsigned s = 0;
  for (unsigned char b : bytes) s += b;
  if (chkt == 2) return {kchar((s >> 6) & 63), kchar(s & 63)};
  if (chkt == 3) {
    unsigned c = kcrc16(bytes);
    return {kchar((c >> 12) & 15), kchar((c >> 6) & 63), kchar(c & 63)};
  }
  s &= 0xFF;
  return {kchar((s + (s >> 6)) & 63)};
}

// A packet with block check chkt: a long packet (LEN blank, LENX1,
// LENX2, HCHECK) when the data and check do not fit a basic one.
inline std::string kpacket_ext(char type, int seq, const std::string& data, int chkt) {
  std::string p;
  int total = static_cast<int>(data.size()) + chkt;
  if (total + 2 > 94) {
    p = std::string{kchar(0), kchar(seq), type, kchar(total / 95), kchar(total % 95)};
    p += kcheck(p, 1);
  } else {
    p = std::string{kchar(total + 2), kchar(seq), type};
  }
  p += data;
  return "\x01" + p + kcheck(p, chkt) + "\r";
}

// The remote's send-init fields: MAXL 94, TIME 5, no padding, CR, '#'.
inline std::string kparams(int maxl = 94) { return std::string{kchar(maxl), kchar(5), kchar(0), '@', kchar(13), '#'}; }

// Quoted data field of bytes, as a basic Kermit encodes them.
inline std::string kencode(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    int low = b & 0x7F;
    if (low < 0x20 || low == 0x7F || low == '#') {
      out += '#';
      if (low != '#') b ^= 0x40;
    }
    out += static_cast<char>(b);
  }
  return out;
}

inline std::string kdecode(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    unsigned char c = field[i];
    if (c == '#' && i + 1 < field.size()) {
      c = field[++i];
      if ((c & 0x7F) != '#') c ^= 0x40;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Splits what the program sent into packets (padding and line ends
// between them skipped); a check that does not match fails the test.
std::vector<KPacket> kparse(const std::string& sent);

// Watches what the program sends and calls answer with each packet as soon
// as its end of line went out; what answer returns arrives from the
// remote.
struct PacketWatcher {
  std::vector<KPacket> seen;
  std::string pending;
  std::function<std::string(const KPacket&)> answer;
  void install(Scripted& s);
};

// A remote that sends: each ACK brings the next packet of the queue, a NAK
// or a time-out the same packet again.
struct SendingPeer : PacketWatcher {
  std::deque<std::string> queue;  // whole packets; the first goes at once
  std::string last;
  void start(Scripted& s);
};

// A remote that receives: it acknowledges every packet, with its send-init
// fields for the S packet, and keeps the files (as they arrive, whatever
// the answer). override_reply, when it returns true, replaces the answer
// to the nth packet (0-based).
struct ReceivingPeer : PacketWatcher {
  std::string params = kparams();
  std::vector<std::string> names;
  std::vector<std::string> files;
  std::function<bool(int n, const KPacket&, std::string& reply)> override_reply;
  int last_seq = -1;
  void start(Scripted& s);
};

// Reset of the link record to its start-up values.
inline void kermit_reset_link() {
  kermit_link = KermitLink{};
  kermit_forget_held();
}

// A remote that answers the nth packet the program sends with the nth
// reply (an empty reply is silence); after the last reply it is silent.
struct ReplyScript : PacketWatcher {
  std::vector<std::string> replies;
  void start(Scripted& s, const std::string& first = "");
};

struct KFile {
  std::string name, content;
};

// The packets a sending remote offers for files: S 0, then F, D (fields
// of at most chunk bytes before quoting), Z for each file, then B.
std::vector<std::string> ksend_packets(const std::vector<KFile>& files, size_t chunk = 40);
