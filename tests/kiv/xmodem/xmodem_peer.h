// The XMODEM wire helpers and the reset of kiv's transfer state.
#pragma once
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/xmodem/xmodem.h"
#include "tests/support/xmodem_wire.h"

inline void reset_transfer_state() {
  set_option_defaults();
  clear_command_options();
  close_receive_file(0);
  close_transmit_file();
  error_total = 0;
}
