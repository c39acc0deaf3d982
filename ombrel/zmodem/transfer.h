// ZMODEM receive (shift F8) and send (shift F9), and the start of either
// when the remote begins one in terminal mode. CR cancels at any wait.
#pragma once
#include <cstdint>

constexpr int ZMODEM_LINE_SIZE = 128;  // the send prompt's line: names or patterns

// Shift F8: receives files, names from the sender; one kept beside an
// existing file of its name, never over it.
void zmodem_receive_command();
// Shift F9: asks for names or patterns (blank-separated) and sends them.
// An empty answer returns to terminal mode.
void zmodem_send_command();

// Terminal mode feeds each received byte: ZMODEM_SEEN_SENDER when a
// remote sender has just begun (the receive is due), ZMODEM_SEEN_RECEIVER
// for a remote receiver (a send is to be offered), else ZMODEM_SEEN_NONE.
// Always none under --zmodem=manual.
int zmodem_watch(uint8_t byte);
// The remote receiver's offer: asks for names as shift F9 does; an empty
// answer declines and stops the remote receiver.
void zmodem_offer_send();
// Tells a remote sender or receiver that nothing will come of it.
void zmodem_refuse_remote();

// A DOS name the program holds open or writes to on its own (the capture
// spill file, the printer file, a file open through a handle): a received
// file never goes there.
bool ombrel_file_held(const char* name);
