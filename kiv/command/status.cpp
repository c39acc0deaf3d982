// Stub: replaced by the status display.
#include "kiv/command/command.h"
void show_status() {}
void report_transfers(int) {}
void quick_help() {}
