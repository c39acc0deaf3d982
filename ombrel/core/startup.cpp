// Start-up: the DOS check, the environment, the capture memory, the serial
// settings and the screen.
//
// start_up ends the program on an old DOS or a memory failure;
// env_lookup returns the index behind the key or -1; apply_line_settings
// and reset_screen cannot fail.
#include <cstring>

#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "ombrel/kermit/kermit.h"
#include "ombrel/xmodem/xmodem.h"
#include "platform/dos.h"
#include "platform/line_rates.h"
#include "platform/platform.h"
#include "zmodem/driver.h"

TermState term_state = {0, 0, 0, 0, "COMSPEC=", 0, 0};
unsigned (*dos_version_entry)() = dos_version;
const char* (*environment_entry)() = dos_environment;

namespace {

// Copies the value behind index at (up to its NUL, at most 59 characters,
// never beyond the copy) into a 60-byte field.
void copy_value(const char* copy, int at, char* field) {
  int n = 0;
  while (n < 59 && at + n < ENV_COPY_SIZE && copy[at + n] != 0) {
    field[n] = copy[at + n];
    n++;
  }
  field[n] = 0;
}

}  // namespace

int env_lookup(const char* copy, const char* key) {
  int length = static_cast<int>(strlen(key));
  for (int i = 0; i + length <= ENV_COPY_SIZE; i++)
    if (memcmp(copy + i, key, static_cast<size_t>(length)) == 0) return i + length;
  return -1;
}

void apply_line_settings() {
  if (term_config.baud_index != 0)
    modem_config(AUX_RATE, static_cast<uint8_t>(RATE_CODE_300 - 1 + term_config.baud_index));  // entry 1 is 300 bit/s
  modem_config(AUX_FORMAT, parity_table[term_config.parity_index].mode);
  modem_config(AUX_FLAGS, 0);
}

void reset_screen() {
  con_puts("\ex?\em70");
  show_key_labels();
  if (term_config.colour) con_puts("\em71");
}

void forced_exit_save() {
  capture_forced_save();
  xmodem_forced_save();
  kermit_close_file();
  zmodem_forced_save();
}

void start_up() {
  if ((dos_version_entry() & 0x0F) <= 1) {
    message("\n Requires DOS 2.xx \a\n");
    dos_exit(1);
  }
  char copy[ENV_COPY_SIZE];
  memcpy(copy, environment_entry(), ENV_COPY_SIZE);
  int comspec = env_lookup(copy, "COMSPEC=");
  int pbk = env_lookup(copy, "PBK=");
  if (pbk >= 0) copy_value(copy, pbk, term_config.phone_book_name);
  if (comspec >= 0) {
    copy_value(copy, comspec, term_state.shell_path);
  } else {
    message("Cant find COMSPEC!\n");
    nul_delay(1000);
  }
  shrink_program_memory();
  alloc_capture_store();
  // SIGHUP, SIGTERM, SIGINT: the captured text reaches the disk first.
  platform_on_forced_exit(forced_exit_save);
  apply_line_settings();
  reset_screen();
  show_help();
  // A spill file left by an earlier session: the next capture is added
  // behind its text.
  int old = dos_open(SPILL_NAME, 0);
  if (old >= 0) {
    dos_close(old);
    message("\n%s holds text captured earlier; new capture text is added to it\n", SPILL_NAME);
  }
}
