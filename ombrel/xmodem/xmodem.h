// XMODEM receive (F6) and send (F7) with 128-byte blocks.
#pragma once

void xmodem_receive_command();
void xmodem_send_command();
