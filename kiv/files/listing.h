// type, list, help, wc and the squeezed-file decoder.
#pragma once

int type_file(char* name);         // per-file step of type and list
int count_file(char* name);        // per-file step of wc
int type_command(int count, char** patterns);
int list_command(int count, char** patterns);
int wc_command(int count, char** patterns);
int help_command();                // types KIVHELP.T
int unsqueeze_to_console();
int next_unsqueezed_byte();
int next_huffman_value();
