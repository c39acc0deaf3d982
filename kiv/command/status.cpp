// The status display, the transfer result line and the quick help.
#include "common/devices.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/line/line.h"
#include "kiv/terminal/capture.h"

// Prints what the user sees of the program's state: the settings and counters, the outcome of a
// transfer and a help page. The status display reads the global options, the open files, the line
// rate and the capture ring, but it is not a pure reader: it corrects the stored send mode name
// and zeroes the error count. The other two functions only write to the console.
void show_status() {
  con_printf("Kiv %s Capture %s Receiving %s ", version_text, options.capture_on ? "ON" : "SQUELCHED",
             transfer_files.receive_open ? transfer_files.receive_name : "<nil>");
  if (options.transparent) con_puts("Transparency mode ");
  if (options.squelch_mode) con_puts("^R ^T Squelch ");
  if (options.eof_on_ctrl_z) con_puts("EOF on ^Z");
  con_puts("\n");
  // Has to come before the name is printed: it is null until a mode letter has been parsed, and it
  // goes stale when a mode is switched off or reset.
  if (options.send_mode == SEND_NORMAL || !options.send_mode_name) options.send_mode_name = "normal";
  con_printf("%sSending %s in %s mode\n", options.go ? "" : "Pausing in ",
             transfer_files.transmit_open ? transfer_files.transmit_name : "<nil>", options.send_mode_name);
  // go_char is shown in octal after a literal 0, so the default line feed, 10, appears as 012.
  con_printf("%sWaiting %d loops every %u chars  Pause=%u GOchar=0%o\n", options.pacing_on ? "" : "NOT ",
             options.pace_loops, options.pace_every, options.pause_limit, options.go_char);
  con_printf("Printer %s  ", options.lineprinter ? "ON" : "OFF");
  if (options.half_duplex) con_puts("Half Duplex ");
  con_printf("At %u baud\n", line_rate);
  con_printf("%u of %u chars used %u free%s\n", static_cast<unsigned>(capture.capacity - capture.free_count),
             capture.capacity, capture.free_count, capture.wrapped ? " POINTERS WRAPPED" : "");
  if (error_total != 0) {
    con_printf("%u Total ERRORs detected\n", error_total);
    // Cleared once shown, so the next status display reports only errors counted since this one.
    error_total = 0;
  }
}

// Only -1 counts as failure; any other result prints as successful. The bell rings once before the
// outcome and a second time on failure.
void report_transfers(int result) {
  con_puts("\aFile transfer(s) ");
  if (result == -1) {
    con_puts("ABORTED BY ERROR\n\a");
  } else {
    con_puts("successful\n");
    screen_normal();
  }
}

void quick_help() {
  static const char* const lines[] = {
      "\033E\t\tQUICK HELP -- For long HELP type help\n",
      "PHONING: b1200\tSet baudrate to 1200\n",
      "\tcall bigbbs t\tautodial bigbbs and go to terminal mode\n",
      "\tbye,o, or off\thangup\n",
      "SYSTEM:  C:\tSet default disk to C:\n",
      "\tx\tReturn to Z-Dos\n",
      "\tdir,type,ren,(era,list)\t\tSame syntax as Z-Dos (cpm)\n",
      "\tdirr\tDirectory with filesize in sectors + transmit time\n",
      "XMODEM:  rcv filename\tReceive filename using CRC, view transfer\n",
      "\tst filename\tSend filename and return to terminal mode\n",
      "ZMODEM:  rz / sz files\tReceive the files the sender names / send files\n",
      "UPLOAD / DOWNLOAD:\n",
      "\tfr filename\tUpload filename with CR's at line ends\n",
      "\tt filename\tGoto terminal mode, capture everything into filename\n",
      "MISCELLANEOUS:\n",
      "\ttl\tGoto terminal mode, turn on lineprinter\n",
      "\tclose or dump\tWrite captured data to disk\n",
      "\tkill\tReset capture buffer pointers\n",
      "\ts\tPrint Status display\n",
      "\tdl\tTurn off lineprinter\n",
      "\tchat\tTalk keyboard to keyboard\n",
      "\treplot\tReview capture buffer contents\n",
      "\ttj\tTerminal mode for full-screen programs: no XOFF/XON, buffer wraps\n",
  };
  // The loop takes its length from the array, so a new help line needs only its own string, ending
  // in a newline because none is added here. The ESC E sequence must stay in the first string to
  // go out ahead of the text.
  for (const char* line : lines) con_puts(line);
}
