// Kermit: the packet layer and the link record both state machines share,
// the sender (shift F7) and the receiver (shift F6). The basic protocol
// (type-1 block check, '#' control quoting, stop-and-wait), and what a
// remote's send-init offers beyond it: block checks 2 and 3, long
// packets, sliding windows, repeat counts, 8th-bit prefixing, attributes.
#pragma once
#include <cstdint>

constexpr int KERMIT_DATA_SIZE = 94;     // data characters a basic packet holds
constexpr int KERMIT_LEN_DATA_MAX = 91;  // data characters LEN can announce ('~')
constexpr int KERMIT_LONG_MAX = 1000;    // longest long packet (data and check) taken or sent
// A data buffer of the link: a long packet received may exceed the length
// declared by a little (a remote counting its header in).
constexpr int KERMIT_BUF_SIZE = KERMIT_LONG_MAX + 17;
constexpr int KERMIT_WINDOW_MAX = 31;     // packets in flight at most
constexpr int KERMIT_PATH_SIZE = 120;     // the typed path, terminator included
constexpr int KERMIT_NAME_MAX = 59;       // longest name a received file gets
constexpr int KERMIT_FILE_BUFFER = 4096;  // file bytes read or written at a time
// A read gives up after this many empty polls of the modem, each counted
// as the console time of one NUL (NUL_US): 4.75 s at --clock=1.
constexpr int KERMIT_READ_POLLS = 19000;

// The protocol's values for send-init fields a remote leaves out.
constexpr int KERMIT_DEFAULT_MAXL = 80;
constexpr int KERMIT_DEFAULT_TIME = 5;
constexpr int KERMIT_DEFAULT_LONG = 500;

// CAPAS bits.
constexpr int KERMIT_CAPAS_LONG = 0x02;
constexpr int KERMIT_CAPAS_WINDOWS = 0x04;
constexpr int KERMIT_CAPAS_ATTRIBUTES = 0x08;

// kermit_fill_data results besides a count.
constexpr int KERMIT_END_OF_FILE = -1;
constexpr int KERMIT_READ_ERROR = -2;

// Not reset between transfers: what a remote declared stays in force
// until the next parameter exchange.
struct KermitLink {
  int16_t pad_count = 0;     // pad characters sent ahead of every packet (remote's NPAD)
  uint8_t pad_char = 0;      // the pad character (remote's PADC)
  uint8_t eol = 0x0D;        // sent after every packet (remote's EOL)
  uint8_t send_quote = '#';  // quote of the data fields sent (remote's QCTL)
  uint16_t my_maxl = KERMIT_DATA_SIZE;
  uint16_t retry_limit = 10;  // attempts per packet are retry_limit + 1
  uint16_t my_npad = 0;
  uint16_t my_time = 10;  // declared, not used here
  uint8_t my_padc = 0;
  uint8_t my_eol = 0x0D;
  uint8_t my_quote = '#';   // also the quote expected in data fields received
  uint16_t their_maxl = 0;  // limits the data fields sent
  uint16_t their_time = 0;  // kept, not used
  // Offered beyond the basic fields (none with basic_only).
  int16_t basic_only = 0;  // the send-init has the six basic fields only
  uint8_t my_chkt = 3;
  uint8_t my_rept = '~';
  uint8_t my_window = KERMIT_WINDOW_MAX;
  // Agreed with the remote at the last parameter exchange; each stays at
  // its basic value unless both sides offered it.
  uint8_t chkt = 1;                     // block check type of packets other than S
  uint8_t bin_quote = 0;                // 8th-bit prefix, 0 for none
  uint8_t rept = 0;                     // repeat prefix, 0 for none
  uint8_t capas = 0;                    // CAPAS bits both sides have
  uint8_t window = 1;                   // packets in flight
  uint16_t send_max = 0;                // longest long packet (data and check) to send
  int16_t light_quoting = 0;            // only the control bytes a line may act on are quoted
  int16_t extended_remote = 0;          // the remote's send-init had fields beyond six
  uint16_t seq;                         // current packet, 0..63
  uint16_t tries;                       // attempts at the current packet
  uint16_t old_tries;                   // attempts spent on the previous packet (receiver)
  uint8_t state;                        // the state letter
  int16_t data_len;                     // encoded characters waiting in packet_buf, -1 at end of file
  uint8_t reply_buf[KERMIT_BUF_SIZE];   // data of each reply the sender reads, NUL after it
  uint8_t packet_buf[KERMIT_BUF_SIZE];  // outgoing data; the receiver's incoming packets
  uint16_t data_limit;                  // data characters the sender puts in a packet now (long packets)
  uint16_t clean_run;                   // packets acknowledged at their first try since data_limit changed
  int64_t file_length;                  // length a receiver was told (attributes), -1 unknown
  int64_t file_done;                    // bytes of the file moved so far
  int16_t discard;                      // the remote refused the file: its Z says D(iscard)
  int16_t timed_out;                    // the last packet read ended in silence, not a bad packet
  int file;                             // the file sent or received; 0 when none is open
  // The typed path; the file search rewrites its name part (room for the
  // "\*.*" appended to a directory and a name longer than the one typed).
  char path[KERMIT_PATH_SIZE + 20];
  char send_name[KERMIT_LEN_DATA_MAX + 1];  // the host's name of the file, for its header
  int32_t file_size;                        // for the message only
  // The file's bytes pass through this buffer, a block at a time.
  uint8_t file_buf[KERMIT_FILE_BUFFER];
  int file_pos;          // next byte to read, or bytes waiting to be written
  int file_len;          // bytes read into file_buf
  int16_t file_error;    // a read or write of the file failed
  int16_t file_writing;  // the file is being received
  int16_t drop_keys;     // keys typed now are taken and dropped (past the send-init)
};
extern KermitLink kermit_link;

// Packet layer. None of these fail in a way the caller must handle unless
// stated.
// Padding, then one packet of len data characters with the agreed block
// check (type 1 for an S packet): a long packet when they do not fit a
// basic one and long packets were agreed, else cut to what fits.
void kermit_send_packet(uint8_t type, int seq, int len, const uint8_t* data);
// The same with the type-1 check: the answer to a send-init.
void kermit_send_init_answer(int seq, int len, const uint8_t* data);
// Waits for one packet and reads it: its TYPE, or 0 on a time-out, a bad
// check, a LEN outside '#'..'~' (or ' ' for a long packet, once agreed),
// or a SEQ outside ' '..'_'.
// data gets the data field and a NUL: KERMIT_DATA_SIZE + 1 bytes, or
// KERMIT_BUF_SIZE once long packets were agreed. An S packet is checked
// with type 1, others with the agreed type.
int kermit_receive_packet(int* length, int* sequence, uint8_t* data);
// The block check of type 1, 2 or 3 over count bytes into out; its length.
int kermit_block_check(int type, const uint8_t* bytes, int count, uint8_t* out);
// CRC-16 of the block check type 3 (reflected 8408h, start 0).
uint16_t kermit_crc16(const uint8_t* bytes, int count);
// One byte (kept by the paced write, else from the modem), or -1 after
// KERMIT_READ_POLLS empty polls (at once when the line is gone for good).
int kermit_read_char();
// Writes count bytes to the modem; an XOFF received meanwhile holds the
// rest until an XON, or until a read time-out passes without one. Other
// bytes received meanwhile are kept for kermit_read_char. With an
// extended remote nothing holds the write and every byte is kept.
void modem_write_paced(const uint8_t* bytes, int count);
// Drops what the paced write kept (from an earlier transfer).
void kermit_forget_held();
// This side's send-init fields into buf (13 bytes at most): the offer
// of a sender, or (answer) a receiver's answer to the remote's fields
// just taken. The count: 6 with basic_only or in answer to a remote
// that sent six or fewer.
int kermit_put_params(uint8_t* buf, bool answer = false);
// The remote's send-init fields (count of them given) into kermit_link;
// fields left out take the protocol's defaults, MAXL is cut to 94, EOL 0
// and a QCTL that is no prefix character fall back to CR and '#'. The
// fields beyond six are agreed as a sender (answer false: the remote's
// answer to this side's offer) or as a receiver would answer them.
void kermit_take_params(const uint8_t* buf, int count, bool as_sender = false);
// Back to the basic protocol before a new parameter exchange.
void kermit_basic_link();
// Encodes the next data field of the file being sent into buf: its count,
// KERMIT_END_OF_FILE when nothing was left, KERMIT_READ_ERROR when the
// file could not be read (file_error set).
int kermit_fill_data(uint8_t* buf);
// Decodes len received characters and writes the bytes to the file being
// received; -1 when a write failed (file_error set), else 0.
int kermit_store_data(const uint8_t* buf, int len);
// One byte of an outgoing field with the agreed prefixes: the characters
// written into out (1 to 3).
int kermit_put_quoted(int b, uint8_t* out);
// Decodes a field into out (room for len + 1, what a repeat count makes
// beyond it is dropped); the byte count.
int kermit_decode(const uint8_t* buf, int len, uint8_t* out);
// Opens path for sending; 0, or -1 when it cannot be opened.
int kermit_open_read(const char* path);
// Creates name, a new file under exactly that host name, for receiving;
// 0, or -1.
int kermit_create_write_exact(const char* name);
// Writes out what waits in the buffer (receiving) and closes the file;
// -1 when the last write failed. Does nothing when no file is open.
int kermit_close_file();
// Tells the remote why this side stops: an E packet with the text.
void kermit_send_error(const char* text);
// Clears the line, "Kermit: ", the formatted text (257 characters at
// most), a newline.
void kermit_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The console's clear to the end of the line.
constexpr const char* CLEAR_LINE = "\033K";
// A remote's text made safe to show: control bytes as ^X (DEL as ^?),
// other bytes the console would act on as '?'. out gets at most size - 1
// characters and a NUL.
void kermit_printable(const uint8_t* text, int len, char* out, int size);
// The decoded, printable text of a remote's error packet (len data
// characters), with the line that introduces it.
void kermit_show_remote_error(const uint8_t* text, int len);
// A character a remote may choose as a prefix (quote, 8th-bit, repeat).
inline bool kermit_prefix_char(int c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

// The retry rule: false once the current packet has had all its
// attempts, else counts one more.
bool kermit_may_try();
// Runs a state machine from first with seq and tries at 0 and the basic
// protocol until the parameter exchange: each pass writes the progress
// line (progress gets the packet count and tries; the count starts anew
// at every 'F'; the share of a file_length announced follows) and its CR,
// and steps the state. 1 at 'C'; at 'A' the open file is closed and 0
// returned.
int kermit_run_states(uint8_t first, const char* progress, uint8_t (*step)(uint8_t state));
// Attribute packets: the data field for the file being sent (length and
// date) into buf, its count; and a received one taken (file_length set).
int kermit_put_attributes(uint8_t* buf);
void kermit_take_attributes(const uint8_t* buf, int len);

// Sequence numbers modulo 64.
inline int kermit_next(int seq) { return (seq + 1) & 63; }
inline int kermit_previous(int seq) { return (seq + 63) & 63; }

// Sender. The command prompts for a path, sends every file it selects and
// reports "done." or "Send failed."; the states return 1 at completion,
// 0 after an abort (the open file closed).
void kermit_send_command();
int kermit_send_states();

// Receiver. The command receives files and reports "done." or "Receive
// failed."; the states return 1 at completion, 0 after an abort (a file
// in progress kept as far as it arrived, and closed).
void kermit_receive_command();
int kermit_receive_states();
// The name a received file is created under: the part of the remote's
// name after its last '/', '\' or ':'. 0, or -1 for a name refused (empty,
// ".", "..", a leading dot, control characters, over 59 characters).
int kermit_local_name(const char* remote, char* local);
