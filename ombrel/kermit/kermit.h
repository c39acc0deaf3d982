// Kermit receive (shift F6) and send (shift F7).
#pragma once

void kermit_receive_command();
void kermit_send_command();
