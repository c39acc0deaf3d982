#include "kiv/command/options.h"
OptionFlags options;
int parse_options(const char*, uint8_t) { return -1; }
int parse_transfer_options(const char*) { return -1; }
int set_parameter(const char*) { return -1; }
void set_option_defaults() {}
void clear_command_options() {}
void clear_call_options() {}
