// Stub: replaced by the file lister.
#include "kiv/files/listing.h"
int type_file(char*) { return -1; }
int count_file(char*) { return -1; }
int type_command(int, char**) { return -1; }
int list_command(int, char**) { return -1; }
int wc_command(int, char**) { return -1; }
int help_command() { return -1; }
int unsqueeze_to_console() { return 0x1A; }
int next_unsqueezed_byte() { return 0x1A; }
int next_huffman_value() { return 0x1A; }
