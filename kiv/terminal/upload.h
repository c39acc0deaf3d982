// The transmit step, the answerback and the echo upload.
#pragma once
#include <cstdint>

struct TransmitText {
  const uint8_t* next;    // null when no text is pending
  const uint8_t* end;
};

extern TransmitText transmit_text;
extern uint8_t answerback_text[20];

// Sets the text of a '*' line (copied) followed by the line end of send_mode.
void set_transmit_line(const char* text);
// One transmit step: 0 nothing sent, 1 a byte sent, -1 leave terminal mode.
int transmit_step();
// An idle pass: counts the pacing wait down.
void pacing_idle();
void reset_pacing();        // on entry to terminal mode
void answerback();
int echo_upload();          // 0 at the end of the file, -1 when aborted
// The command f once its file is open: 0 or -1.
int upload_command();
