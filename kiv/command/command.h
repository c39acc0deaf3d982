// kiv's start-up, command loop and shared command-mode helpers.
#pragma once
#include <cstdint>

extern const char version_text[];
extern int current_disk;      // 0 = A
extern uint16_t error_total;  // errors counted by the transfers; shown and cleared by s

// Writes the normal console state: 25th line off, CR on LF, wrap.
void screen_normal();
// Initialisation of start-up, also the init command.
void init();

// Start-up with the given command tail, then the command loop. Returns
// the exit code when the program ends (x, off, exit_at_prompt, ^C or the
// end of input at the prompt); -1 only when start-up failed.
int kiv_main(const char* tail);

// What a forced end (a signal, the terminal gone) saves first: the blocks
// a download holds, the capture ring, both files closed.
void forced_exit_save();

// Runs one typed line as the command loop would (split, dispatch). Returns
// 0, or 1 when a command ended the program (exit code in *exit_code).
int run_typed_line(const char* line, int* exit_code);

// Status display and help (status.cpp).
void show_status();
void report_transfers(int result);
void quick_help();
