// The online service's host-driven file transfer protocol: after SI the
// host identifies the terminal and moves files with numbered, quoted,
// checksummed records.
#pragma once
#include <cstdint>

constexpr int CIS_WAIT_TICKS = 400;       // every wait, unless pace_loops says otherwise
constexpr int CIS_SEND_MAX = 256;         // data bytes of a record sent
constexpr int CIS_RECEIVE_MAX = 1024;     // data bytes of a record received
constexpr int CIS_REQUEST_MAX = 23;       // data bytes of a transfer request
constexpr int CIS_TRIES = 4;              // transmissions of one record
constexpr uint8_t CIS_EOF_RECORD = 0x04;  // record number marking the end-of-file record

// One exchange at a time.
struct CisState {
  uint8_t ascii;        // ASCII mode: echo data, stop uploads at ^Z, close downloads with ^Z
  uint8_t record;       // number of the last record received or sent
  uint8_t checksum;     // running checksum
  uint16_t count;       // characters of the file so far
  uint8_t ctrl_z_seen;  // an upload in ASCII mode reached its ^Z
};

extern CisState cis;

// Serves host requests after SI. 0 when the host ended the exchange, -1
// after a bad request or a failed transfer (NAK sent).
int serve_cis_host();
// One transfer request; 0 or -1 (the caller sends NAK).
int cis_transfer();
// Upload of the open transmit file, end-of-file record included; 0 or -1.
int cis_send_file();
// Up to 256 bytes of the transmit file; 0 at the end (or at ^Z in ASCII mode).
int cis_read_chunk(uint8_t* buffer);
// Sends one record (length 0: the end-of-file record); 0 when the host
// answered '.', -1 after a time-out or four rejected transmissions.
int cis_send_record(const uint8_t* buffer, int length);
void cis_send_quoted(uint8_t byte);
// Download into the open receive file; 0, or -1 (file closed with ^Z).
int cis_receive_file();
// Number of data bytes of the next good record, or -1 on a time-out, a
// NAK or a record longer than maximum. Bad checksums are answered '/'.
int cis_receive_record(uint8_t* buffer, int maximum);
void cis_checksum_add(uint8_t byte);

// Reduces a name sent by the host to a plain file name of the current
// directory: the part after the last '/', '\' or ':', blanks removed.
// 0, or -1 for an empty, ".", ".." or unrepresentable name.
int cis_confine_name(const char* from, char* name, int size);
