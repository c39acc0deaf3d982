// The small key actions: the help page, the 25th-line key labels, the
// hang-up (F0) and the printer switch (F3). None of them fails.
#include "common/devices.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"

namespace {

// Shows the help page and key labels, hangs up the modem and switches the printer flag. The
// actions share term_state and write through the console helpers; modem_hangup ends by calling
// show_help, which replaces its own notice.
const char* const HELP_PAGE[] = {
    "\n\tHELP\tReturn to this menu\n",
    "\tINSLINE\ttemporary exit to Z-Dos \n",
    "\tHOME\tClear screen and home cursor\n",
    "\tI CHR\tfor file functions:  dir, delete, rename, type\n",
    "\tD CHR\tfor short help reminder  ON/OFF\n",
    "\tDELLINE\tExit to Z-Dos\t\t(Shift) BREAK\tSend Break\n",
    "\n\tF0\tHangup Autodialer\n",
    "\tF1\tDial Phone From Directory\n",
    "\tF2\tChange Configuration -- Baud, Phonebook, Chat, Echo, Color\n",
    "\tF3\tTurn Printer  ON / OFF\n\n",
    "  Download (Receive text from another computer) :\n",
    "\t\tF4\tCapture Buffer  OPEN / CLOSE\n",
    "\t(Shift) F4\tBlock Mode Download\n\n",
    "\tF5\tUpload (Send text to another computer)\n\n",
    "  Verified Transfer :\n",
    "\tF6\tReceive a File using XMODEM\t   (Shift) F6 Rcv. using KERMIT\n",
    "\tF7\tSend a File using XMODEM\t   (Shift) F7 Send using KERMIT\n",
};

// Pause units of the hang-up.
constexpr int BYTE_PAUSE = 500;
constexpr int ESCAPE_GUARD = 6000;
constexpr int HANGUP_SETTLE = 1000;

// The pause follows the last byte too, so it adds to whatever delay the caller makes next.
void send_paced(const char* text) {
  for (const char* p = text; *p; p++) {
    modem_out(static_cast<uint8_t>(*p));
    nul_delay(BYTE_PAUSE);
  }
}

}  // namespace

void show_help() {
  clear_screen();
  message("\t\t\tombrel       Version     2.8 %s\n", "");
  for (const char* line : HELP_PAGE) message("%s", line);
  draw_frame(1, 9, 638, 73);
}

void show_key_labels() {
  if (!term_state.labels_on) {
    con_puts("\ey1");
    return;
  }
  // Saves the cursor, enables the 25th line and moves there: in ESC Y addressing '8' is 56 - 32 =
  // row 24 counted from 0, and the space is column 0. The closing ESC k restores the cursor.
  con_puts("\ej\ex1\eY8 ");
  con_puts("   0 \epHNGUP\eq  1 \epDIAL\eq  2 \epCONFIG\eq  ");
  con_puts("3 \epPRNTR\eq  4 \epDOWNLD\eq  5 \epUPLOAD\eq  ");
  con_puts("6 \epV REC\eq  7 \epV SEND\eq  ");
  con_puts("\ek");
}

void modem_hangup() {
  clear_screen();
  message("\t\t***********  HANGING  UP  *************");
  send_paced("+++");
  // The modem needs silence after "+++" before it accepts commands, so ATH must not be sent
  // sooner. The whole sequence takes 1500 + 6000 + 2000 + 1000 = 10500 pause units.
  nul_delay(ESCAPE_GUARD);
  send_paced("ATH\r");
  nul_delay(HANGUP_SETTLE);
  modem_flush();
  show_help();
}

// Only the flag changes here; the printer itself is not tested.
void toggle_printer() {
  if (!term_state.printer_on) {
    message("\n\t*********  PRINTER  ON  **********\n");
    term_state.printer_on = 1;
  } else {
    message("\n\t*********  PRINTER OFF  **********\n");
    term_state.printer_on = 0;
  }
}
