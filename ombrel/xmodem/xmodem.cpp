// Placeholder: XMODEM.
#include "ombrel/xmodem/xmodem.h"

void xmodem_receive_command() {}
void xmodem_send_command() {}
