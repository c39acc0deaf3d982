// The settings record and the configuration table (F2). config_table
// cannot fail: a bad key is reported and the table shown again.
#include "ombrel/core/config.h"

#include "common/devices.h"
#include "ombrel/capture/capture.h"
#include "ombrel/core/core.h"
#include "platform/line_rates.h"

// Keeps the serial, display and transfer settings in one shared record and lets the user change
// them one key at a time. config_table loops: the table is redrawn from term_config, a key is
// read, and the record is changed. Rate and parity also go to modem_config at once; the echo, chat
// and XMODEM choices are only stored here for other code to read.
TermConfig term_config = {0, 0, 0, 0, 0, "phone.bk ", 0};
const char* const baud_names[BAUD_COUNT] = {"DEFAULT", "300",  "600",  "1200", "1800",
                                            "2000",    "2400", "4800", "9600", "19.2Kb"};
// The order is fixed by parity_index and by keys j, k and l, so a moved entry changes what a key
// selects.
const ParityEntry parity_table[PARITY_COUNT] = {{"NONE", 0x4C}, {"ODD", 0x58}, {"EVEN", 0x78}};

namespace {

// The line offers the change: "OFF" while the setting is on.
const char* offer(int16_t flag) { return flag ? "OFF" : "ON"; }

// The letters must agree with the key arithmetic in config_table: row one shows entries 1, 4 and 7
// beside a, d and g. Entry 0 appears only as the current rate, since no key selects it.
void draw_table() {
  const TermConfig& t = term_config;
  clear_screen();
  message("\t\t\epCONFIGURATION TABLE -- Enter letter of your selection\eq\n");
  message("\n   Current  Serial Port Baud Rate = %s,   Parity = %s\n\n", baud_names[t.baud_index],
          parity_table[t.parity_index].name);
  message("\ta)  %s baud\t\td) %s\t\t\tg) %s\n", baud_names[1], baud_names[4], baud_names[7]);
  message("\tb)  %s\t\t\te) %s\t\t\th) %s\n", baud_names[2], baud_names[5], baud_names[8]);
  message("\tc) %s\t\t\tf) %s\t\t\ti) %s\n\n", baud_names[3], baud_names[6], baud_names[9]);
  message("\tParity:\tj) %s\t\tk) %s\t\tl) %s\n\n", parity_table[0].name, parity_table[1].name, parity_table[2].name);
  message("\tm) Turn ECHO %s", offer(t.local_echo));
  message(" \tn) Turn CHAT  %s", offer(t.chat));
  message("\to) Turn COLOR  %s\n\n", offer(t.colour));
  message("\tp) Change PHONEBOOK From : %s\n\n", t.phone_book_name);
  message("\tq) Set Xmodem to %s\n\n\n\n", t.xmodem_crc ? "CHECKSUM" : "CRC");
  message("\tr) SAVE CAPTURE BUFFER\t\t\t(CR) EXIT\n");
  draw_frame(1, 9, 638, 85);
  draw_frame(1, 85, 638, 138);
}

}  // namespace

void config_table() {
  TermConfig& t = term_config;
  for (;;) {
    draw_table();
    int key = con_in();
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    if (key >= 'a' && key <= 'i') {
      // Key 'd' gives 3 + 1 = 4, "1800", and sends RATE_CODE_300 + 3; the rate codes must
      // therefore run in the order of baud_names.
      t.baud_index = static_cast<int16_t>(key - 'a' + 1);
      modem_config(AUX_RATE, static_cast<uint8_t>(RATE_CODE_300 - 1 + t.baud_index));  // entry 1 is 300 bit/s
    } else if (key >= 'j' && key <= 'l') {
      t.parity_index = static_cast<int16_t>(key - 'j');
      modem_config(AUX_FORMAT, parity_table[t.parity_index].mode);
    } else if (key == 'm') {
      t.local_echo = !t.local_echo;
    } else if (key == 'n') {
      t.chat = !t.chat;
      // Echo follows chat both ways, so leaving chat also ends an echo chosen with m.
      t.local_echo = t.chat;
    } else if (key == 'o') {
      if (t.colour) {
        t.colour = 0;
        con_puts("\ey1\em70");
      } else {
        t.colour = 1;
        con_puts("\em71");
      }
    } else if (key == 'p') {
      message("\nEnter Filename of Alternate Phonebook  ==> ");
      read_line(t.phone_book_name, sizeof t.phone_book_name);
      // Marks the text held in book_area as stale, because it came from the previous file.
      term_state.book_loaded = 0;
    } else if (key == 'q') {
      t.xmodem_crc = !t.xmodem_crc;
    } else if (key == 'r') {
      // The result can be ignored because nothing here reuses the capture area.
      check_unsaved_capture();
      break;
    } else if (key == '\r') {
      break;
    } else {
      message("\n\a*** INVALID ENTRY  (use CR to exit) ***\n");
      // Gives time to read the message before draw_table clears the screen.
      nul_delay(2000);
    }
  }
  clear_screen();
  message("\n(Back in Terminal Mode)\n");
}
