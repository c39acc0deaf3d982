// The XMODEM wire helpers and the reset of the terminal program's
// transfer state.
#pragma once
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/xmodem/xmodem.h"
#include "tests/support/xmodem_wire.h"

inline void reset_xmodem_state() {
  if (!capture_store.capture_area) alloc_capture_store();
  term_config.xmodem_crc = 0;
  xmodem_receiver = {-1, 0, 1, 0};
  xmodem_sender = {-1, 1, 0, 0, 0, 0};
}
