// The serial line behind the auxiliary device (platform internal):
// backends, the serial controller registers, the built-in modem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace line {

// Opens the line named by --line= ("modem" by default, "/dev/...",
// "tcp:HOST:PORT", "telnet:HOST:PORT", "exec:COMMAND", "pipe:COMMAND",
// "loopback"). On failure sets error to one line and returns -1.
int open(const std::string& spec, std::string& error);
// The built-in modem's number map (--numbers=FILE): "NUMBER HOST:PORT"
// lines; phone numbers are dialled only through it.
void modem_set_number_map(const std::string& path);
// Answer mode (--listen=[ADDRESS:]PORT, 127.0.0.1 unless an address is
// given): the built-in modem takes calls there. Empty: none.
void modem_set_listen(const std::string& spec);
void close();        // restores a serial device's settings
void restore_now();  // async-signal-safe part of close

// A line that fails while running is a lost carrier: the built-in modem
// says "NO CARRIER", the other lines go quiet (fd() -1, bytes sent are
// dropped, the status port shows no carrier) and last_notice() says why.

// The line is gone: the program on it ended, the peer closed, the device
// failed, or the modem's call lost its carrier (until the next dial).
// Nothing more will arrive, except on a serial device that goes away and
// is waited for: it comes back when the device does.
bool gone();

// The fd to poll for input, -1 when none (hung up, or nothing to read).
int fd();
// A second fd to poll (a program's standard error), -1 when none; when
// it is readable, service_errors() reads it.
int error_poll_fd();
void service_errors();
// Milliseconds until the backend needs service (guard times), -1 = none.
int timeout_ms();
// Services the line: reads what is readable and hands data bytes to the
// receive queue with aux_receive; runs timers. Never blocks.
void service();

// Transmit: buffered, flushed by flush() (called before every wait). While
// TRANSMIT_QUEUE_LIMIT bytes wait for a peer that does not read, put waits
// for it (reading the line meanwhile) and drops nothing.
void put(uint8_t byte);
// The bytes as put would send them one at a time.
void put_block(const uint8_t* bytes, size_t count);
void flush();
// True when the peer is a program on this machine (exec:, pipe:) or the
// loopback and has read every byte sent to it, so what it wrote before
// reading them is here or moments away; false where that cannot be known.
bool peer_took_all();
// How long the line must stay quiet, after what was sent (an XOFF) has
// gone out, before the sender surely has stopped (microseconds): a moment
// once a program on this machine has read it all, a few character times
// on a serial device, a few milliseconds on a socket or a pseudo-terminal
// opened by name; -1 while a program on the line has not read it yet.
long long held_quiet_us();
// True while the line speaks telnet (a telnet: line, or a call that
// turned out to be telnet): FFh is IAC on it.
bool telnet();

// The serial controller's registers (ports 0xEC..0xEF).
uint8_t port_read(uint8_t port);
void port_write(uint8_t port, uint8_t value);

// AuxConfig bytes 4 (rate code), 5, 6 (format) changed.
void config_changed(const uint8_t* config);
// The configuration the line runs with, for (2,1).
void read_config(uint8_t* config);

// The latest event worth telling the user (a refused bit rate, the line
// hung up by the remote, the program on the line ended); empty if none.
const std::string& last_notice();

}  // namespace line

// Receive queue of the auxiliary device (owned by the BIOS stand-in). The
// line reads no more than aux_room() allows and stops polling while it is
// 0, so a full queue leaves the sender to the kernel's buffers and to
// TCP's flow control (put, waiting on a full transmit queue, reads a
// bounded amount more). aux_receive takes everything it is given (the
// modem's own replies, loopback) even past the limit.
constexpr size_t RECEIVE_QUEUE_LIMIT = 65536;
void aux_receive(const uint8_t* bytes, size_t count);
size_t aux_room();    // bytes the line may still read into the queue
size_t aux_queued();  // bytes in the queue
