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
