// ombrel's phone book (F1) over phone.bk. Input: a line of keys typed,
// then the book's bytes. A dial ends with CR; the line settings chosen
// are ones the tables hold.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "ombrel/phonebook/phonebook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = input_text(data, size);
  std::string keys = take_line(input);
  Scripted& s = script_devices("", keys);
  FuzzDrive drive;
  drive.write("phone.bk", input);
  if (!capture_store.capture_area) alloc_capture_store();
  term_state.book_loaded = 0;
  term_config.baud_index = 0;
  term_config.parity_index = 0;
  strcpy(term_config.phone_book_name, "phone.bk ");
  dial_from_book();
  FUZZ_CHECK(s.sent.empty() || s.sent.back() == '\r');
  FUZZ_CHECK(term_config.baud_index >= 0 && term_config.baud_index <= 9);
  FUZZ_CHECK(term_config.parity_index >= 0 && term_config.parity_index < PARITY_COUNT);
  finish_run();
  return 0;
}
