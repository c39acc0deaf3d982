// type, list, help, wc and the squeezed-file decoder.
#pragma once
#include <cstdint>

constexpr uint16_t SQUEEZE_MARK = 0xFF76;  // first word of a squeezed file
constexpr int SQUEEZE_MAX_NODES = 256;     // the tree fills transfer_buffer
constexpr int SQUEEZE_END_CODE = 256;
constexpr int SQUEEZE_REPEAT = 0x90;     // introduces a repeat count
constexpr int LISTING_END_OF_FILE = -1;  // ending "character" of a file that just ended

// Decoder state of the squeezed file being shown.
struct SqueezeState {
  int nodes;        // nodes read (node 0 always exists)
  uint8_t code;     // current code byte
  int bit_pos;      // bit of code in use; above 7 reads the next byte
  uint16_t repeat;  // copies of last still to come
  int last;         // last output byte
};
extern SqueezeState squeeze;

// Shows one file (decoding a squeezed one): 0 when shown to its end or
// skipped with ^K, -1 when it cannot be opened ("Can't open %s\n") or
// the user ended the display with ^C or ^X. Per-file step of type, list.
int type_file(char* name);
// Counts lines, words and characters through a handle of its own (an
// open transmit file stays open). 0, or -1 when the file cannot be
// opened or a key waits after the count.
int count_file(char* name);
int type_command(int count, char** patterns);
int list_command(int count, char** patterns);  // type through DOS output
int wc_command(int count, char** patterns);
// Types KIVHELP.T: the current disk's, else the copy shipped with the program.
int help_command();
// Decodes the open transmit file after its mark: the key that ended the
// display (^C, ^X, ^K), ^Z at the end of the data, or -1 after "%s has
// invalid decode tree size\n".
int unsqueeze_to_console();
int next_unsqueezed_byte();  // next output byte, ^Z at the end (and after)
int next_huffman_value();    // next decoded value, ^Z for the end code, -1 when the data end
