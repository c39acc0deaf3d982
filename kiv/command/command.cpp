#include "kiv/command/command.h"
const char version_text[] = "0.1 2026-12-22";
int current_disk;
uint16_t error_total;
void screen_normal() {}
void init() {}
int kiv_main(const char*) { return 0; }
int run_typed_line(const char*, int*) { return 0; }
