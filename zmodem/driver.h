// ZMODEM over the modem line and the DOS files: the engine run by the
// device entry points and counted time, for both programs.
#pragma once
#include <cstdint>

// What a transfer shows while it runs.
struct ZmodemProgress {
  bool sending;
  const char* name;  // the file under way, "" between files
  long position;     // bytes of it in place (received) or sent
  long length;       // its announced length, -1 when unknown
  int files_done;
  long errors;  // sub-packets and headers that failed their check
};

struct ZmodemOptions {
  uint8_t cancel_key;     // the key that ends the transfer (^X, CR)
  bool resume;            // receive: go on with a partial file of the same name
                          // (also done when the sender asks for it)
  bool replace;           // receive: replace an existing file (else keep both)
  bool escape_controls;   // escape every control byte both ways
  bool telnet;            // the line is telnet: escape FFh as well
  const char* directory;  // receive: where new files go, a DOS prefix ("" here)
  // A DOS name the program holds open (a capture file): never written.
  bool (*held_open)(const char* name);
  // Called at each file's start and end and as the position moves.
  void (*progress)(const ZmodemProgress& progress);
  // Writes one line of the transfer's story (no line end); con_printf
  // with CR LF when null.
  void (*report)(const char* line);
};
ZmodemOptions zmodem_default_options();

// Receives files, names from the sender. 0 when ZFIN was exchanged and
// every file arrived whole at its announced length; -1 otherwise (the
// reason reported, partial files kept under their names and said to be).
int zmodem_receive(const ZmodemOptions& options);
// Sends the files (DOS names, wildcards allowed). 0 when the receiver took
// every one whole and ZFIN was exchanged; -1 otherwise, reason reported.
int zmodem_send(int count, const char* const* names, const ZmodemOptions& options);

// At a forced end (the program is being ended from outside, mid-transfer):
// what a receive holds back is written and the file under way is closed.
void zmodem_forced_save();

// The name a received file is created under: the part of the sender's
// name after its last '/', '\' or ':'. -1 (local then holds it made
// printable) for an empty name, one with a leading dot, a wildcard or a
// control byte, or one longer than ZMODEM_NAME_MAX.
constexpr int ZMODEM_NAME_MAX = 64;
int zmodem_local_name(const char* remote, char* local, int size);

// Auto-start: fed each received byte in terminal mode, spots the start
// of a remote sender (ZRQINIT) or receiver (ZRINIT) header.
constexpr int ZMODEM_SEEN_NONE = 0;
constexpr int ZMODEM_SEEN_SENDER = 1;    // "**" ZDLE "B00": receive now
constexpr int ZMODEM_SEEN_RECEIVER = 2;  // "**" ZDLE "B01": offer a send
struct ZmodemDetector {
  int matched;  // bytes of "**" ZDLE "B0" seen
};
int zmodem_detect(ZmodemDetector& detector, uint8_t byte);
