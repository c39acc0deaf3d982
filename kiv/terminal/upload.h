// The transmit step, the answerback and the echo upload.
#pragma once
#include <cstdint>

struct TransmitText {
  const uint8_t* next;  // null when no text is pending
  const uint8_t* end;
};

extern TransmitText transmit_text;
// 0x8D LF, the 15-character identification, 0x8D LF DC1.
extern uint8_t answerback_text[20];

// Longest '*' text kept; longer text is cut (the line end always follows).
constexpr int TRANSMIT_LINE_MAX = 512;

// Sets the text of a '*' line (copied) followed by the line end of send_mode:
// CR for CR ONLY and both waits, LF for NL ONLY, CR LF otherwise.
void set_transmit_line(const char* text);
// One transmit step: 0 nothing sent, 1 a byte sent, -1 leave terminal mode
// (term_status has been run when a file ended without exit_after_send).
int transmit_step();
// 1 when the next transmit step would act (no wait holds and there is
// text or an open file to send), else 0.
int transmit_ready();
// One idle pass: counts the pacing wait down.
void pacing_idle();
// n idle passes at once (n may exceed what is left of the wait).
void pacing_idle_passes(unsigned n);
// Idle passes until the pacing wait ends; 0 when none holds.
unsigned pacing_passes_left();
// On entry to terminal mode: the pacing byte count to 0, both waits cleared.
void reset_pacing();
// transmit_text = the answerback (a text being sent is dropped); waits cleared.
void answerback();
// Sends the transmit file waiting for each byte's echo: 0 at the end of the
// file (closed) or at ^Z (left open), -1 on a missing echo or a key (closed).
int echo_upload();
// The command f once its file is open: echo upload and its report, or
// wait for the host's XON, or terminal mode; 0 (its failures are reported).
int upload_command();
