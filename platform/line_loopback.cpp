// The loopback line (--line=loopback): every byte sent comes back.
#include "platform/line.h"
#include "platform/line_parts.h"

namespace line {

namespace {

int open_loopback(const std::string&, std::string&) { return 0; }
void loop_back(uint8_t byte) { aux_receive(&byte, 1); }
bool never() { return false; }
bool always() { return true; }
void stays_up(bool) {}

}  // namespace

const Kind loopback_kind = {
    .prefix = "loopback",
    .whole = true,
    .open = open_loopback,
    .put = loop_back,
    .gone = never,
    .carrier = always,
    .dtr = stays_up,
    .took_all = always,
};

}  // namespace line
