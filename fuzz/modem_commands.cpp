// Fuzzes the built-in modem's command state with whatever is typed to it.
// The resolver refuses every name, so nothing is ever dialled.
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/devices.h"
#include "platform/line.h"
#include "platform/line_parts.h"

namespace {

int refuse(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  line::name_lookup = refuse;
  std::string error;
  if (line::open("modem", error) < 0) return 0;
  for (size_t i = 0; i < size; i++) modem_out(data[i]);
  line::service();
  modem_flush();
  line::close();
  return 0;
}
