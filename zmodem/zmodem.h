// The ZMODEM engine: a state machine that owns no I/O. Received bytes and
// counted time go in; bytes to send come out in Zmodem::out, and file
// work is asked of the caller through a ZmFiles record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Protocol bytes.
constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
// Sub-packet ends (after ZDLE).
constexpr uint8_t ZCRCE = 'h';  // frame ends, no answer
constexpr uint8_t ZCRCG = 'i';  // more follows, no answer
constexpr uint8_t ZCRCQ = 'j';  // more follows, answer ZACK
constexpr uint8_t ZCRCW = 'k';  // frame ends, answer ZACK
constexpr uint8_t ZRUB0 = 'l';  // escaped 7Fh
constexpr uint8_t ZRUB1 = 'm';  // escaped FFh

// Frame types.
enum ZmFrame : uint8_t {
  ZRQINIT,
  ZRINIT,
  ZSINIT,
  ZACK,
  ZFILE,
  ZSKIP,
  ZNAK,
  ZABORT,
  ZFIN,
  ZRPOS,
  ZDATA,
  ZEOF,
  ZFERR,
  ZCRC,
  ZCHALLENGE,
  ZCOMPL,
  ZCAN,
  ZFREECNT,
  ZCOMMAND,
  ZSTDERR,
};

// ZRINIT flags (ZF0, the fourth header byte).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint8_t ESC8 = 0x80;
// ZFILE conversion (ZF0).
constexpr uint8_t ZCBIN = 1;
constexpr uint8_t ZCRESUM = 3;

constexpr int ZM_SUBPACKET = 1024;      // longest sub-packet sent
constexpr int ZM_SUBPACKET_MAX = 8192;  // longest taken (the 8K variant)
constexpr int ZM_NAME_MAX = 255;        // longest name kept from a ZFILE

// ---- frames: encoding ----

constexpr uint8_t ESC_NONE = 0, ESC_ALWAYS = 1, ESC_AFTER_AT = 2;  // the last: a CR after '@'
// Escaping of outgoing bytes: the fixed set, with every control byte when
// escape_controls, and FFh as well when escape_ff (telnet lines).
struct ZmEscape {
  uint8_t table[256];  // ESC_NONE, ESC_ALWAYS or ESC_AFTER_AT, by byte
  uint8_t last;        // the byte sent before (a CR after '@' is escaped)
};
void zm_escape_init(ZmEscape& escape, bool escape_controls, bool escape_ff);
// Appends byte, escaped as needed.
void zm_put_escaped(ZmEscape& escape, std::vector<uint8_t>& out, uint8_t byte);
// Appends a hex header (with CR, LF|80h and XON except after ZACK/ZFIN).
void zm_put_hex_header(std::vector<uint8_t>& out, uint8_t type, const uint8_t p[4]);
// Appends a binary header, CRC-16 (ZBIN) or CRC-32 (ZBIN32).
void zm_put_bin_header(ZmEscape& escape, std::vector<uint8_t>& out, uint8_t type, const uint8_t p[4], bool crc32);
// Appends a data sub-packet ending in end (ZCRCE..ZCRCW).
void zm_put_subpacket(ZmEscape& escape, std::vector<uint8_t>& out, const uint8_t* data, int count, uint8_t end,
                      bool crc32);
// Position <-> the four header bytes, least significant first.
void zm_position_bytes(uint32_t position, uint8_t p[4]);
uint32_t zm_position(const uint8_t p[4]);

// ---- frames: decoding, one byte at a time ----

enum ZmEvent {
  ZE_NONE,
  ZE_HEADER,      // header type/p/format are set
  ZE_DATA,        // data/count/end are set
  ZE_BAD_HEADER,  // a header failed its check
  ZE_BAD_DATA,    // a sub-packet failed its check, or was too long
  ZE_CANCEL,      // five CAN in a row
};

struct ZmDecoder {
  int state;
  bool escaped;     // the byte before was ZDLE
  int cans;         // CAN bytes in a row
  bool data_crc32;  // the sub-packets of the latest header
  uint8_t format;   // ZHEX, ZBIN or ZBIN32 of the latest header
  uint8_t raw[10];  // header bytes gathered (type, four, CRC)
  int raw_count;
  int hex_high;  // first digit of a hex pair, -1 when none
  uint8_t type;  // the latest header
  uint8_t p[4];
  uint8_t end;    // the latest sub-packet's end byte
  int count;      // bytes in data
  int crc_count;  // CRC bytes still to come
  uint8_t data[ZM_SUBPACKET_MAX + 4];
};
void zm_decoder_reset(ZmDecoder& decoder);  // hunting for a header
// Takes one received byte. A header of ZFILE, ZDATA, ZSINIT or ZCOMMAND
// puts the decoder on its sub-packets; zm_decoder_reset drops them.
ZmEvent zm_decode(ZmDecoder& decoder, uint8_t byte);
// Inside a sub-packet: takes the leading bytes that are plain data (no
// ZDLE, XON or XOFF) at once, as zm_decode would one by one; how many.
size_t zm_decode_run(ZmDecoder& decoder, const uint8_t* bytes, size_t count);

// ---- the session ----

// A file as the ZFILE sub-packet describes it.
struct ZmFileInfo {
  char name[ZM_NAME_MAX + 1];
  long length;         // -1 when not given
  long mtime;          // seconds since 1970, 0 when not given
  unsigned mode;       // 0 when not given
  bool resume;         // the sender asks for a resume (ZCRESUM)
  bool name_too_long;  // the name was cut to ZM_NAME_MAX
};

// What the caller's offer answers.
constexpr int ZM_ACCEPT = 0;
constexpr int ZM_SKIP = 1;
// How a file ended, for close.
constexpr int ZM_COMPLETE = 0;
constexpr int ZM_PARTIAL = 1;

// File work the engine asks for. Results 0 / -1 unless stated.
struct ZmFiles {
  void* context;
  // Receiver: a file is offered. ZM_ACCEPT with *start the offset to go on
  // from (0, or the length of a partial file kept), ZM_SKIP, or -1 (the
  // session ends).
  int (*offer)(void* context, const ZmFileInfo& info, uint32_t* start);
  // Receiver: writes count bytes at offset; -1 when the disk refused them.
  // A count of 0 (at the file's end) writes out whatever is held back.
  int (*write)(void* context, uint32_t offset, const uint8_t* data, int count);
  // Sender: opens the next file and describes it; 1, 0 when none is left.
  int (*next)(void* context, ZmFileInfo* info);
  // Both: reads up to count bytes at offset; bytes read, 0 at the end, -1.
  int (*read)(void* context, uint32_t offset, uint8_t* data, int count);
  // Both: the current file is done with (ZM_COMPLETE or ZM_PARTIAL).
  void (*close)(void* context, int outcome);
};

struct ZmConfig {
  bool escape_controls;  // escape every control byte (and ask for it)
  bool escape_ff;        // escape FFh too (telnet lines)
  bool resume_check;     // receiver: check a resume with ZCRC first
  bool crc16;            // sender: keep to CRC-16 even when CRC-32 is offered
  long window;           // sender: bytes in flight at most while streaming, 0 none
  long timeout_us;       // time-out for an answer (10 s)
  int retries;           // attempts before giving up (10)
};
ZmConfig zm_default_config();

enum ZmResult { ZM_RUNNING, ZM_DONE, ZM_FAILED };

struct Zmodem {
  ZmConfig config;
  ZmFiles files;
  bool sending;
  ZmDecoder decoder;
  ZmEscape escape;
  std::vector<uint8_t> out;  // bytes to send; the caller takes them and clears it
  int state;
  ZmResult result;
  const char* message;     // why the session failed
  long timer_us;           // counted time left before the current wait times out
  int attempts;            // time-outs and errors since the last progress
  uint8_t last_header[5];  // type and bytes of the header to repeat on a time-out
  bool last_header_hex;
  // The peer.
  uint16_t peer_buffer;  // the receiver's buffer length, 0 none
  uint8_t peer_flags;    // the receiver's ZRINIT flags
  bool use_crc32;
  // The file under way.
  bool file_open;
  ZmFileInfo info;
  uint32_t position;      // receiver: bytes in place; sender: next byte to send
  uint32_t acked;         // sender: position the receiver confirmed
  uint32_t eof_position;  // sender: the file's length once read to its end
  bool at_eof;
  int block;            // sender: sub-packet length now
  uint32_t crc_length;  // receiver: the length a ZCRC check covers
  uint32_t last_rpos;   // sender: the latest ZRPOS position
  uint32_t since_ack;   // sender: bytes since the last ZCRCQ
  bool zrinit_heard;    // sender: a ZRINIT came after our ZFILE
  // Counts for the caller's display.
  int files_done;
  int files_failed;  // skipped, partial or of the wrong length
  long errors;
  uint8_t buffer[ZM_SUBPACKET_MAX];
};

// Starts a session; the first bytes to send are in out.
void zm_start_receive(Zmodem& z, const ZmConfig& config, const ZmFiles& files);
void zm_start_send(Zmodem& z, const ZmConfig& config, const ZmFiles& files);
// Received bytes.
void zm_input(Zmodem& z, const uint8_t* bytes, size_t count);
// Counted time passed.
void zm_elapse(Zmodem& z, long microseconds);
// A sender fills out with data up to about limit bytes; true when it has
// more to send at once (streaming), false when it waits for the receiver.
bool zm_pump(Zmodem& z, size_t limit);
// Ends the session from this side: the cancel sequence goes out, the file
// is closed as partial.
void zm_cancel(Zmodem& z, const char* message);
// Counted time until the engine times out, for the caller's wait.
long zm_wait_us(const Zmodem& z);
// True once only the session's last bytes are to come (the sender's "OO",
// the receiver's ZFIN): the caller then hands over one byte at a time, so
// that what follows them stays on the line for the terminal.
bool zm_closing(const Zmodem& z);

// The cancel sequence: eight CAN, eight backspaces.
void zm_put_cancel(std::vector<uint8_t>& out);
