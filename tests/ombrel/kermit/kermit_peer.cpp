/*
 * Decodes the packets the program sends and plays the remote's side of a transfer. PacketWatcher
 * collects sent bytes through on_send, records each finished packet in seen, then schedules
 * whatever answer returns. Each start installs that hook and sets an answer with its own
 * behaviour. The lambdas hold this, so a peer must stay alive and unmoved while its callbacks can
 * run. Only one-character checks are understood.
 */
#include "tests/ombrel/kermit/kermit_peer.h"

#include <gtest/gtest.h>

namespace {

// One whole packet at the front of buf (after any bytes before its SOH):
// its length in buf, or 0 while incomplete.
size_t complete_packet(const std::string& buf, size_t start) {
  if (buf.size() < start + 2) return 0;
  // LEN counts SEQ, TYPE, data and check, but not SOH, itself or the CR. An empty ACK has LEN '#'
  // (35), so 2 + 35 - 32 = 5 bytes.
  size_t total = 2 + static_cast<uint8_t>(buf[start + 1]) - 32;
  return buf.size() >= start + total ? total : 0;
}

KPacket decode_packet(const std::string& p) {
  KPacket k;
  int len = static_cast<uint8_t>(p[1]) - 32 - 3;
  k.seq = static_cast<uint8_t>(p[2]) - 32;
  k.type = p[3];
  k.data = p.substr(4, len);
  unsigned s = 0;
  for (int i = 1; i < 4 + len; i++) s = (s + static_cast<uint8_t>(p[i])) & 0xFF;
  EXPECT_EQ(kchar((s + (s >> 6)) & 63), p[4 + len]) << "bad check on a packet sent";
  return k;
}

}  // namespace

std::vector<KPacket> kparse(const std::string& sent) {
  std::vector<KPacket> out;
  size_t i = 0;
  while ((i = sent.find('\x01', i)) != std::string::npos) {
    size_t n = complete_packet(sent, i);
    if (n == 0) break;
    out.push_back(decode_packet(sent.substr(i, n)));
    // The CR stays behind and is passed over by the next search for SOH.
    i += n;
  }
  return out;
}

void PacketWatcher::install(Scripted& s) {
  s.on_send = [this](Scripted& sc, uint8_t b) {
    if (pending.empty() && b != 0x01) return;
    pending += static_cast<char>(b);
    // A remote answers once the end of line is in.
    size_t n = complete_packet(pending, 0);
    // The extra byte is the CR; clearing pending below discards it too, so the next packet starts
    // at its SOH.
    if (n == 0 || pending.size() < n + 1) return;
    KPacket k = decode_packet(pending.substr(0, n));
    pending.clear();
    seen.push_back(k);
    // The answer comes after a moment, not while the packet is still
    // being written (the writer would drop it).
    if (answer) sc.timed_remote.emplace_back(sc.waited_us + 1, answer(k));
  };
}

void SendingPeer::start(Scripted& s) {
  install(s);
  answer = [this](const KPacket& k) -> std::string {
    if (k.type == 'Y' && !queue.empty()) {
      last = queue.front();
      queue.pop_front();
    } else if (k.type == 'Y') {
      return "";
    }
    return last;
  };
  // Fill queue before start: its first packet goes out without waiting for an ACK.
  if (!queue.empty()) {
    last = queue.front();
    queue.pop_front();
    s.remote += last;
  }
}

void ReceivingPeer::start(Scripted& s) {
  install(s);
  answer = [this](const KPacket& k) -> std::string {
    // A packet sent again is kept once.
    if (k.type == 'F' && k.seq != last_seq) {
      names.push_back(kdecode(k.data));
      files.emplace_back();
    } else if (k.type == 'D' && k.seq != last_seq && !files.empty()) {
      files.back() += kdecode(k.data);
    }
    last_seq = k.seq;
    std::string reply;
    // seen already holds k here, so the first packet gives 0.
    int n = static_cast<int>(seen.size()) - 1;
    if (override_reply && override_reply(n, k, reply)) return reply;
    return kpacket('Y', k.seq, k.type == 'S' ? params : "");
  };
}

void ReplyScript::start(Scripted& s, const std::string& first) {
  install(s);
  answer = [this](const KPacket&) -> std::string {
    size_t n = seen.size() - 1;
    return n < replies.size() ? replies[n] : "";
  };
  s.remote += first;
}

std::vector<std::string> ksend_packets(const std::vector<KFile>& files, size_t chunk) {
  std::vector<std::string> out;
  int seq = 0;
  out.push_back(kpacket('S', seq, kparams()));
  for (const KFile& f : files) {
    seq = (seq + 1) & 63;
    out.push_back(kpacket('F', seq, kencode(f.name)));
    // An empty file gets no D packet. Quoting can double a chunk, and LEN stops at 94, so chunk
    // must be 1 to 45: 45 * 2 + 3 = 93.
    for (size_t at = 0; at < f.content.size(); at += chunk) {
      seq = (seq + 1) & 63;
      out.push_back(kpacket('D', seq, kencode(f.content.substr(at, chunk))));
    }
    seq = (seq + 1) & 63;
    out.push_back(kpacket('Z', seq, ""));
  }
  seq = (seq + 1) & 63;
  out.push_back(kpacket('B', seq, ""));
  return out;
}
