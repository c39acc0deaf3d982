// The serial controller's registers (ports 0xEC..0xEF) and the auxiliary
// configuration, applied to the open line through its kind.
#include <cstring>

#include "platform/line.h"
#include "platform/line_parts.h"
#include "platform/line_rates.h"

namespace line {

namespace {

Line& L = the_line;
Controller& reg = the_line.controller;

// Mode register 1 as data bits, parity and stop bits.
void apply_format() {
  if (L.kind->format) L.kind->format();
}

// Mode register 2's rate code as the link's rate; a refused rate keeps
// the old one (reported once).
void apply_rate(uint8_t old_mode2) {
  if (!L.kind->rate) return;
  unsigned rate = LINE_RATES[reg.mode2 & 0x0F], old_rate = LINE_RATES[old_mode2 & 0x0F];
  if (L.kind->rate(rate)) return;
  L.kind->rate(old_rate);
  if (!reg.rate_refusal_reported) {
    reg.rate_refusal_reported = true;
    L.refusal =
        "the serial device refused " + std::to_string(rate) + " bit/s; the line stayed at " + std::to_string(old_rate);
    L.notice = L.refusal;
  }
  reg.mode2 = old_mode2;
}

void apply_command(uint8_t old) {
  uint8_t changed = old ^ reg.command;
  if (changed & CMD_DTR) {
    bool on = reg.command & CMD_DTR;
    if (L.kind->dtr) {
      L.kind->dtr(on);
    } else if (!on && link_up()) {
      if (L.kind->drain) L.kind->drain();
      drop_link();
      L.notice = "the line was hung up (DTR off)";
    }
  }
  if ((changed & CMD_BREAK) && L.kind->brk) L.kind->brk(reg.command & CMD_BREAK);
}

}  // namespace

uint8_t port_read(uint8_t port) {
  switch (port) {
    case PORT_COMMAND:
      reg.mode_pointer = 0;
      return reg.command;
    case PORT_MODE: {
      uint8_t value = reg.mode_pointer == 0 ? reg.mode1 : reg.mode2;
      reg.mode_pointer ^= 1;
      return value;
    }
    case PORT_STATUS: {
      bool carrier = L.kind->carrier ? L.kind->carrier() : link_up();
      uint8_t status = 0x01;                                   // transmitter ready
      if (L.link.tx_done >= L.link.tx.size()) status |= 0x04;  // transmitter empty
      if (carrier) status |= 0x40;                             // carrier detect
      if (L.kind != &no_line) status |= 0x80;                  // data set ready
      return status;
    }
    default:
      return 0;  // received data goes through the auxiliary device
  }
}

void port_write(uint8_t port, uint8_t value) {
  switch (port) {
    case PORT_DATA:
      put(value);
      break;
    case PORT_MODE:
      if (reg.mode_pointer == 0) {
        reg.mode1 = value;
        apply_format();
      } else {
        uint8_t old = reg.mode2;
        reg.mode2 = value;
        if ((old ^ value) & 0x0F) apply_rate(old);
      }
      reg.mode_pointer ^= 1;
      break;
    case PORT_COMMAND: {
      uint8_t old = reg.command;
      reg.command = value;
      apply_command(old);
      break;
    }
    default:
      break;
  }
}

void config_changed(const uint8_t* config) {
  memcpy(reg.config, config, sizeof reg.config);
  uint8_t new_mode1 = static_cast<uint8_t>((config[AUX_FORMAT] & 0xFC) | (reg.mode1 & 0x03));
  if (new_mode1 != reg.mode1) {
    reg.mode1 = new_mode1;
    apply_format();
  }
  uint8_t new_mode2 = static_cast<uint8_t>((reg.mode2 & 0xF0) | (config[AUX_RATE] & 0x0F));
  if (new_mode2 != reg.mode2) {
    uint8_t old = reg.mode2;
    reg.mode2 = new_mode2;
    apply_rate(old);
  }
}

void read_config(uint8_t* config) {
  reg.config[AUX_RATE] = reg.mode2 & 0x0F;
  reg.config[AUX_FORMAT] = reg.mode1 & 0xFC;
  memcpy(config, reg.config, sizeof reg.config);
}

}  // namespace line
