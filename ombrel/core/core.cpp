// Placeholder: start-up, the terminal loop and the key actions.
#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"

// Gives the state and settings records their starting values, beside functions that do nothing or
// return a fixed result. env_lookup and run_program answer -1, which callers take as a key not
// found and a program that could not be started.
TermState term_state = {0, 0, 0, 0, "COMSPEC="};
TermConfig term_config = {0, 0, 0, 0, 0, "phone.bk ", 0};
const char* const baud_names[BAUD_COUNT] = {"DEFAULT", "300",  "600",  "1200", "1800",
                                            "2000",    "2400", "4800", "9600", "19.2Kb"};
const ParityEntry parity_table[PARITY_COUNT] = {{"NONE", 0x4C}, {"ODD", 0x58}, {"EVEN", 0x78}};

void start_up() {}
void terminal_loop() {}
void terminal_pass() {}
int env_lookup(const char*, const char*) { return -1; }
void apply_line_settings() {}
void reset_screen() {}
void show_help() {}
void show_key_labels() {}
void modem_hangup() {}
void toggle_printer() {}
void dos_shell() {}
int run_program(const char*, const char*) { return -1; }
void config_table() {}
