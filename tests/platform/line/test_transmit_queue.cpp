// The transmit queue is bounded: a sender whose peer does not read waits,
// as on a serial controller whose transmitter is busy, and nothing sent is
// lost once the peer reads; meanwhile the line still takes what the peer
// sends, so neither side waits on the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/devices.h"
#include "platform/line_parts.h"
#include "tests/platform/line/line_support.h"
#include "tests/support/scratch.h"

namespace {

std::string pattern(size_t size) {
  std::string s;
  for (size_t i = 0; i < size; i++) s.push_back(static_cast<char>((i * 61 + (i >> 10)) & 0xFF));
  return s;
}

// The peer first writes flood bytes (none: it only sleeps) and reads
// only then; one megabyte is sent to it meanwhile. The flood is more than
// the receive queue holds, and less than it takes while a sender waits.
TEST(TransmitQueue, SenderWaitsBoundedAndLosesNothing) {
  struct Case {
    const char* kind;
    size_t flood;  // bytes the peer writes before it reads
    size_t block;  // sent with put_block this many at a time, 0: put
  };
  const Case cases[] = {{"exec", 0, 0},       {"pipe", 0, 0},         {"exec", 100000, 0},    {"pipe", 100000, 0},
                        {"pipe", 0, 1 << 20}, {"exec", 100000, 1000}, {"pipe", 100000, 70000}};
  for (const Case& c : cases) {
    ScratchDir dir("kivtxq");
    std::string label = std::string(c.kind) + " flood " + std::to_string(c.flood) + " block " + std::to_string(c.block);
    std::string before = c.flood ? "head -c " + std::to_string(c.flood) + " /dev/zero; " : "sleep 0.5; ";
    std::string data = pattern(1 << 20);
    std::string received;
    {
      OpenLine l(std::string(c.kind) + ":" + before + "cat > " + dir.at("o"));
      ASSERT_EQ(l.rc, 0) << label << ": " << l.error;
      // Returns once all but a queue's worth is taken.
      if (c.block == 0) send_text(data);
      for (size_t at = 0; c.block && at < data.size(); at += c.block)
        line::put_block(reinterpret_cast<const uint8_t*>(data.data()) + at, std::min(c.block, data.size() - at));
      EXPECT_LE(line::the_line.link.tx_most, line::TRANSMIT_QUEUE_LIMIT) << label;
      EXPECT_LE(aux_queued(), 2 * RECEIVE_QUEUE_LIMIT) << label;
      received = receive(c.flood, 5000);
    }
    EXPECT_EQ(received, std::string(c.flood, '\0')) << label;
    std::string got = dir.read("o");
    EXPECT_EQ(got.size(), data.size()) << label;
    EXPECT_TRUE(got == data) << label << ": the bytes differ";
  }
}

}  // namespace
