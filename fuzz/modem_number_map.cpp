// The built-in modem's number map (--numbers=FILE). Input: a line with
// what is dialled, then the map's bytes. Whatever the map holds, the
// resolver is asked only for a host with a port in digits, and nothing is
// connected: the resolver here finds no host.
#include <netdb.h>

#include "fuzz/support/fuzz_support.h"
#include "platform/line.h"
#include "platform/line_parts.h"

namespace {

int no_host(const char* host, const char* port, const addrinfo*, addrinfo**) {
  FUZZ_CHECK(*host != 0);
  for (const char* p = port; *p; p++) FUZZ_CHECK(*p >= '0' && *p <= '9');
  return EAI_NONAME;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  line::name_lookup = no_host;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = input_text(data, size);
  std::string number = take_line(input).substr(0, 120);
  FuzzDrive drive;
  drive.write("numbers", input);
  std::string map_path = drive.path + "/numbers";
  std::string error;
  if (line::open("modem", error) != 0) abort();
  line::modem_set_number_map(map_path);
  std::string command = "ATD" + number + "\r";
  for (unsigned char c : command) line::put(c);
  line::flush();
  line::close();
  line::modem_set_number_map("");
  receive_ring.head = receive_ring.tail;  // the modem's replies
  return 0;
}
