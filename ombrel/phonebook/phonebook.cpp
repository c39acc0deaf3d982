// The phone book and dialing (F1). dial_from_book returns nothing; a
// missing or unreadable book is reported as "Cant Find %s\n".
#include "ombrel/phonebook/phonebook.h"

#include <cstring>

#include "common/ascii.h"
#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "platform/dos.h"

uint16_t book_length;

namespace {

constexpr int DIAL_PAUSE = 40;  // nul_delay units after each dial byte

// Reads the book into book_area; 0, or -1 when it cannot be opened or read.
int load_book() {
  // The name is shown as it stands but opened without trailing blanks.
  char name[sizeof term_config.phone_book_name];
  memcpy(name, term_config.phone_book_name, sizeof name - 1);
  name[sizeof name - 1] = 0;
  for (int n = static_cast<int>(strlen(name)); n > 0 && name[n - 1] == ' '; n--) name[n - 1] = 0;
  int handle = dos_open(name, 0);
  if (handle < 0) return -1;
  int n = dos_read(handle, capture_store.book_area, BOOK_AREA_SIZE);
  dos_close(handle);
  if (n < 0) return -1;
  book_length = static_cast<uint16_t>(n);
  term_state.book_loaded = 1;
  return 0;
}

// Position of the selector byte of the first entry chosen by key, or -1.
int find_selector(int key) {
  const uint8_t* book = capture_store.book_area;
  int i = 0;
  while (i < book_length) {
    if (book[i] != '(') {
      i++;
      continue;
    }
    if (i + 1 >= book_length) break;
    if (book[i + 1] == key) return i + 1;
    i += 2;  // on behind the compared byte
  }
  return -1;
}

// Sets the rate and parity of a "!BP" just before the "$" that opens the
// dial text, each digit only when it is in range. Returns where the dial
// text starts.
int apply_entry_settings(int selector) {
  const uint8_t* book = capture_store.book_area;
  int start = selector;
  while (start < book_length && book[start] != '$') start++;
  if (start < book_length) start++;
  if (start - 4 >= 0 && book[start - 4] == '!') {
    int rate = book[start - 3] - '0';
    int parity = book[start - 2] - '0';
    if (rate >= 1 && rate <= 9) {
      term_config.baud_index = static_cast<int16_t>(rate);
      modem_config(AUX_RATE, static_cast<uint8_t>(rate + 5));
    }
    if (parity >= 0 && parity < PARITY_COUNT) {
      term_config.parity_index = static_cast<int16_t>(parity);
      modem_config(AUX_FORMAT, parity_table[parity].mode);
    }
  }
  return start;
}

void dial(int start) {
  const uint8_t* book = capture_store.book_area;
  for (int i = start; i < book_length && book[i] != '$'; i++) {
    modem_out(book[i]);
    nul_delay(DIAL_PAUSE);
  }
  modem_out(CR);
}

}  // namespace

void dial_from_book() {
  clear_screen();
  if (!term_state.book_loaded && load_book() != 0) {
    message("Cant Find %s\n", term_config.phone_book_name);
    return;
  }
  const uint8_t* book = capture_store.book_area;
  for (int i = 0; i < book_length; i++) con_out(book[i] == ESC ? '[' : book[i]);
  for (;;) {
    int key = con_in();
    if (key == CR) break;
    // Escape with nothing behind it leaves too (a function key's Escape
    // has its letter behind it): a keyboard at its end answers Escape.
    if (key == ESC && !con_ready()) break;
    int selector = find_selector(key);
    if (selector < 0) {
      message("Item Not Found In File -- Use CR to Quit");
      continue;
    }
    dial(apply_entry_settings(selector));
    break;
  }
  clear_screen();
  message("\nBaud Rate = %s,   Parity = %s\n\n", baud_names[term_config.baud_index],
          parity_table[term_config.parity_index].name);
}
