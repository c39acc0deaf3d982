// The ZMODEM session: the receiver's and the sender's state machines.
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "zmodem/zmodem.h"

namespace {

enum State {
  // Receiver.
  R_WAIT_FILE,    // ZRINIT sent: a ZFILE, ZSINIT or ZFIN comes
  R_FILE_INFO,    // the ZFILE sub-packet comes
  R_SINIT_DATA,   // the ZSINIT sub-packet comes
  R_REPEAT_INFO,  // a ZFILE again for the file under way: its sub-packet comes
  R_WAIT_CRC,     // ZCRC sent: the sender's CRC of the partial length comes
  R_WAIT_DATA,    // a ZDATA at our position (or ZEOF) comes
  R_DATA,         // sub-packets come
  R_WAIT_OO,      // ZFIN answered: "OO" comes
  // Sender.
  S_WAIT_INIT,    // ZRQINIT sent: ZRINIT comes
  S_WAIT_ANSWER,  // ZFILE sent: ZRPOS, ZSKIP or ZCRC comes
  S_DATA,         // sending sub-packets
  S_WAIT_ACK,     // a ZCRCW sent: ZACK comes
  S_WAIT_EOF,     // ZEOF sent: ZRINIT comes
  S_WAIT_FIN,     // ZFIN sent: ZFIN comes
  FINISHED,
};

// "OO" after ZFIN gets a short wait: the sender may have left already.
constexpr long OO_WAIT_US = 1000000;
// The sub-packet length: halved, down to BLOCK_MIN, when the receiver asks
// again within BLOCK_SHRINK_WITHIN sub-packets of its last ask; doubled
// when it got BLOCK_GROW_AFTER sub-packets further.
constexpr int BLOCK_MIN = 64;
constexpr uint32_t BLOCK_SHRINK_WITHIN = 8;
constexpr uint32_t BLOCK_GROW_AFTER = 32;

void fit_block(Zmodem& z, uint32_t at, bool error) {
  uint32_t progress = at > z.last_rpos ? at - z.last_rpos : 0;
  uint32_t block = static_cast<uint32_t>(z.block);
  if (error && progress < BLOCK_SHRINK_WITHIN * block && z.block > BLOCK_MIN)
    z.block /= 2;
  else if (progress >= BLOCK_GROW_AFTER * block && z.block < ZM_SUBPACKET)
    z.block *= 2;
}

const uint8_t NO_BYTES[4] = {0, 0, 0, 0};

void wait_for(Zmodem& z, int state, long us = 0) {
  z.state = state;
  z.timer_us = us > 0 ? us : z.config.timeout_us;
}

void hex_header(Zmodem& z, uint8_t type, const uint8_t p[4]) {
  zm_put_hex_header(z.out, type, p);
  z.last_header[0] = type;
  memcpy(z.last_header + 1, p, 4);
  z.last_header_hex = true;
}

void hex_position(Zmodem& z, uint8_t type, uint32_t position) {
  uint8_t p[4];
  zm_position_bytes(position, p);
  hex_header(z, type, p);
}

void close_file(Zmodem& z, int outcome) {
  if (!z.file_open) return;
  z.file_open = false;
  z.files.close(z.files.context, outcome);
}

void fail(Zmodem& z, const char* message) {
  close_file(z, ZM_PARTIAL);
  z.message = message;
  z.result = ZM_FAILED;
  z.state = FINISHED;
}

void finish(Zmodem& z) {
  z.state = FINISHED;
  if (z.files_failed) {
    z.result = ZM_FAILED;
    z.message = "Not every file arrived whole";
  } else {
    z.result = ZM_DONE;
  }
}

// Counts an error or a time-out since the last progress; false (and the
// session cancelled) once there were too many.
bool another_attempt(Zmodem& z) {
  if (++z.attempts <= z.config.retries) return true;
  zm_cancel(z, "Too many errors");
  return false;
}

// ---- receiver ----

void send_zrinit(Zmodem& z) {
  uint8_t flags = CANFDX | CANOVIO | CANFC32;
  if (z.config.escape_controls) flags |= ESCCTL;
  const uint8_t p[4] = {0, 0, 0, flags};
  hex_header(z, ZRINIT, p);
  wait_for(z, R_WAIT_FILE);
}

void send_zrpos(Zmodem& z) {
  hex_position(z, ZRPOS, z.position);
  zm_decoder_reset(z.decoder);
  wait_for(z, R_WAIT_DATA);
}

// Reads a decimal (base 10) or octal (base 8) number; false when none.
bool read_number(const uint8_t*& at, const uint8_t* end, int base, long& value) {
  while (at < end && *at == ' ') at++;
  const uint8_t* start = at;
  value = 0;
  while (at < end && *at >= '0' && *at < '0' + base) {
    if (value < (1L << 40)) value = value * base + (*at - '0');
    at++;
  }
  return at > start;
}

void parse_file_info(Zmodem& z, const uint8_t* data, int count) {
  ZmFileInfo& info = z.info;
  int n = 0;
  while (n < count && data[n] != 0) n++;
  int kept = n < ZM_NAME_MAX ? n : ZM_NAME_MAX;
  memcpy(info.name, data, static_cast<size_t>(kept));
  info.name[kept] = 0;
  info.name_too_long = n > ZM_NAME_MAX;
  info.length = -1;
  info.mtime = 0;
  info.mode = 0;
  const uint8_t* at = data + (n < count ? n + 1 : n);
  const uint8_t* end = data + count;
  long value;
  if (read_number(at, end, 10, value)) {
    info.length = value;
    if (read_number(at, end, 8, value)) {
      info.mtime = value;
      if (read_number(at, end, 8, value)) info.mode = static_cast<unsigned>(value & 07777);
    }
  }
}

// CRC-32 of the first length bytes of the current file (all of it when
// length is 0); false when it cannot be read.
bool file_crc(Zmodem& z, uint32_t length, uint32_t& crc) {
  crc = CRC32_START;
  uint32_t at = 0;
  while (length == 0 || at < length) {
    int want = ZM_SUBPACKET_MAX;
    if (length != 0 && length - at < static_cast<uint32_t>(want)) want = static_cast<int>(length - at);
    int got = z.files.read(z.files.context, at, z.buffer, want);
    if (got < 0) return false;
    if (got == 0) break;
    crc = update_crc32(z.buffer, static_cast<size_t>(got), crc);
    at += static_cast<uint32_t>(got);
  }
  crc = crc32_final(crc);
  return length == 0 || at == length;
}

void offer_file(Zmodem& z) {
  uint32_t start = 0;
  int answer = z.files.offer(z.files.context, z.info, &start);
  if (answer < 0) {
    zm_cancel(z, "The file could not be created");
    return;
  }
  if (answer == ZM_SKIP) {
    z.files_failed++;
    hex_header(z, ZSKIP, NO_BYTES);
    wait_for(z, R_WAIT_FILE);
    return;
  }
  z.file_open = true;
  z.position = start;
  z.attempts = 0;
  if (start > 0 && z.config.resume_check) {
    z.crc_length = start;
    hex_position(z, ZCRC, start);
    wait_for(z, R_WAIT_CRC);
    return;
  }
  send_zrpos(z);
}

void file_ended(Zmodem& z) {
  if (z.files.write(z.files.context, z.position, nullptr, 0) != 0) {
    zm_cancel(z, "Disk full");
    return;
  }
  bool whole = z.info.length < 0 || static_cast<uint32_t>(z.info.length) == z.position;
  if (whole) {
    z.files_done++;
  } else {
    z.files_failed++;
  }
  close_file(z, whole ? ZM_COMPLETE : ZM_PARTIAL);
  send_zrinit(z);
}

void answer_zfin(Zmodem& z) {
  if (z.file_open) {
    z.files_failed++;
    close_file(z, ZM_PARTIAL);
  }
  hex_header(z, ZFIN, NO_BYTES);
  z.attempts = 0;  // counts the 'O's from here
  wait_for(z, R_WAIT_OO, OO_WAIT_US);
}

void receiver_header(Zmodem& z) {
  ZmDecoder& d = z.decoder;
  uint32_t at = zm_position(d.p);
  switch (d.type) {
    case ZRQINIT:
      if (z.state == R_WAIT_FILE) send_zrinit(z);
      return;
    case ZSINIT:
      z.state = R_SINIT_DATA;
      return;
    case ZFILE:
      if (z.file_open) {
        z.state = R_REPEAT_INFO;
        return;
      }
      z.info.resume = d.p[3] == ZCRESUM;
      z.state = R_FILE_INFO;
      return;
    case ZDATA:
      if (!z.file_open || (z.state != R_WAIT_DATA && z.state != R_DATA)) {
        zm_decoder_reset(d);
        return;
      }
      if (at > z.position) {
        // Data we have not got was skipped: ask again from ours.
        if (another_attempt(z)) send_zrpos(z);
        return;
      }
      // At or before our position: written again at its offset.
      z.position = at;
      wait_for(z, R_DATA);
      return;
    case ZEOF:
      if (!z.file_open) {
        if (z.state == R_WAIT_FILE) send_zrinit(z);
        return;
      }
      if (at == z.position) {
        file_ended(z);
      } else if (at > z.position && another_attempt(z)) {
        send_zrpos(z);
      }
      return;
    case ZFIN:
      answer_zfin(z);
      return;
    case ZCRC:
      if (z.state != R_WAIT_CRC) return;
      {
        uint32_t mine = 0;
        if (file_crc(z, z.crc_length, mine) && mine == at) {
          send_zrpos(z);
          return;
        }
        // The file here is not the start of the one offered.
        z.files_failed++;
        close_file(z, ZM_PARTIAL);
        hex_header(z, ZSKIP, NO_BYTES);
        wait_for(z, R_WAIT_FILE);
      }
      return;
    case ZFREECNT:
      hex_header(z, ZACK, NO_BYTES);
      return;
    case ZCOMMAND:
      zm_cancel(z, "The remote asked to run a command");
      return;
    default:
      return;
  }
}

void receiver_data(Zmodem& z) {
  ZmDecoder& d = z.decoder;
  switch (z.state) {
    case R_SINIT_DATA:
      hex_header(z, ZACK, NO_BYTES);
      wait_for(z, R_WAIT_FILE);
      return;
    case R_FILE_INFO:
      parse_file_info(z, d.data, d.count);
      offer_file(z);
      return;
    case R_REPEAT_INFO:
      send_zrpos(z);
      return;
    case R_DATA:
      if (d.count > 0 && z.files.write(z.files.context, z.position, d.data, d.count) != 0) {
        zm_cancel(z, "Disk full");
        return;
      }
      z.position += static_cast<uint32_t>(d.count);
      z.attempts = 0;
      z.timer_us = z.config.timeout_us;
      if (d.end == ZCRCQ || d.end == ZCRCW) hex_position(z, ZACK, z.position);
      if (d.end == ZCRCE || d.end == ZCRCW) wait_for(z, R_WAIT_DATA);
      return;
    default:
      zm_decoder_reset(d);
      return;
  }
}

void receiver_error(Zmodem& z) {
  z.errors++;
  switch (z.state) {
    case R_DATA:
    case R_WAIT_DATA:
      if (another_attempt(z)) send_zrpos(z);
      return;
    case R_FILE_INFO:
    case R_SINIT_DATA:
      // The sender repeats its frame when it hears ZRINIT again.
      if (another_attempt(z)) send_zrinit(z);
      return;
    default:
      return;
  }
}

void receiver_timeout(Zmodem& z) {
  if (z.state == R_WAIT_OO) {
    finish(z);
    return;
  }
  if (!another_attempt(z)) return;
  switch (z.state) {
    case R_WAIT_CRC:
      // A sender that does not answer ZCRC: go on without the check.
      if (z.attempts >= 2) {
        send_zrpos(z);
      } else {
        hex_position(z, ZCRC, z.crc_length);
        wait_for(z, R_WAIT_CRC);
      }
      return;
    case R_WAIT_DATA:
    case R_DATA:
    case R_REPEAT_INFO:
      send_zrpos(z);
      return;
    default:
      if (z.file_open) {
        send_zrpos(z);
      } else {
        send_zrinit(z);
      }
      return;
  }
}

// ---- sender ----

void repeat_last_header(Zmodem& z) {
  if (z.last_header_hex) {
    zm_put_hex_header(z.out, z.last_header[0], z.last_header + 1);
  } else {
    zm_put_bin_header(z.escape, z.out, z.last_header[0], z.last_header + 1, z.use_crc32);
  }
}

void bin_header(Zmodem& z, uint8_t type, const uint8_t p[4]) {
  zm_put_bin_header(z.escape, z.out, type, p, z.use_crc32);
  z.last_header[0] = type;
  memcpy(z.last_header + 1, p, 4);
  z.last_header_hex = false;
}

void send_zfile(Zmodem& z) {
  const uint8_t p[4] = {0, 0, 0, static_cast<uint8_t>(z.info.resume ? ZCRESUM : ZCBIN)};
  bin_header(z, ZFILE, p);
  int n = static_cast<int>(strnlen(z.info.name, ZM_NAME_MAX));
  memcpy(z.buffer, z.info.name, static_cast<size_t>(n));
  z.buffer[n++] = 0;
  n += snprintf(reinterpret_cast<char*>(z.buffer + n), sizeof z.buffer - static_cast<size_t>(n), "%ld %lo %o 0",
                z.info.length < 0 ? 0 : z.info.length, static_cast<unsigned long>(z.info.mtime), z.info.mode);
  z.buffer[n++] = 0;
  zm_put_subpacket(z.escape, z.out, z.buffer, n, ZCRCW, z.use_crc32);
  z.zrinit_heard = false;
  wait_for(z, S_WAIT_ANSWER);
}

void next_file(Zmodem& z) {
  memset(&z.info, 0, sizeof z.info);
  int got = z.files.next(z.files.context, &z.info);
  z.attempts = 0;
  if (got <= 0) {
    hex_header(z, ZFIN, NO_BYTES);
    wait_for(z, S_WAIT_FIN);
    return;
  }
  z.file_open = true;
  send_zfile(z);
}

// The receiver must answer each frame before the next: it gave a buffer
// length, or cannot take data while it writes, or cannot hear us then.
bool frames_waited(const Zmodem& z) {
  return z.peer_buffer != 0 || (z.peer_flags & (CANFDX | CANOVIO)) != (CANFDX | CANOVIO);
}

// Sending (again) from position.
void start_data(Zmodem& z, uint32_t position) {
  z.position = position;
  z.acked = position;
  z.at_eof = false;
  // A frame the receiver must answer starts afresh; a streaming window's
  // ZCRCQ keeps its pace through restarts, so that ZACKs still come.
  if (frames_waited(z)) z.since_ack = 0;
  uint8_t p[4];
  zm_position_bytes(position, p);
  bin_header(z, ZDATA, p);
  wait_for(z, S_DATA);
}

void send_zeof(Zmodem& z) {
  uint8_t p[4];
  zm_position_bytes(z.position, p);
  bin_header(z, ZEOF, p);
  wait_for(z, S_WAIT_EOF);
}

long window_of(const Zmodem& z) {
  if (frames_waited(z)) return z.peer_buffer ? z.peer_buffer : z.block;
  return z.config.window;
}

// A streaming sender has as much in flight as its window allows.
bool window_full(const Zmodem& z) {
  long window = window_of(z);
  return window > 0 && z.position - z.acked >= static_cast<uint32_t>(window);
}

void take_zrinit(Zmodem& z) {
  const uint8_t* p = z.decoder.p;
  z.peer_buffer = static_cast<uint16_t>(p[0] | p[1] << 8);
  z.peer_flags = p[3];
  z.use_crc32 = (z.peer_flags & CANFC32) && !z.config.crc16;
  zm_escape_init(z.escape, z.config.escape_controls || (z.peer_flags & ESCCTL), z.config.escape_ff);
}

void sender_header(Zmodem& z) {
  ZmDecoder& d = z.decoder;
  uint32_t at = zm_position(d.p);
  switch (d.type) {
    case ZRINIT:
      if (z.state == S_WAIT_INIT) {
        take_zrinit(z);
        next_file(z);
      } else if (z.state == S_WAIT_EOF) {
        z.files_done++;
        close_file(z, ZM_COMPLETE);
        next_file(z);
      } else if (z.state == S_WAIT_ANSWER) {
        // The first is most often the answer to our ZRQINIT from a receiver
        // that had sent one already; a second says our ZFILE was lost.
        if (!z.zrinit_heard)
          z.zrinit_heard = true;
        else if (another_attempt(z))
          send_zfile(z);
      } else if (z.state == S_WAIT_FIN) {
        if (another_attempt(z)) hex_header(z, ZFIN, NO_BYTES);
      }
      return;
    case ZRPOS:
      if (!z.file_open || z.state == S_WAIT_FIN || z.state == S_WAIT_INIT) return;
      if (z.state != S_WAIT_ANSWER) {
        // While the data from the last restart still streams out, asks for
        // that same place are the receiver's repeats of one ask, made as
        // it hunted through what was already on its way.
        if (at == z.last_rpos && z.state == S_DATA && !window_full(z)) return;
        z.errors++;
        // A ZRPOS past the last one says the receiver got that far: only
        // asks for the same place again count towards giving up.
        if (at > z.last_rpos) z.attempts = 0;
        if (!another_attempt(z)) return;
        fit_block(z, at, true);
      }
      z.last_rpos = at;
      start_data(z, at);
      return;
    case ZACK:
      if ((z.state == S_DATA || z.state == S_WAIT_ACK) && at >= z.acked && at <= z.position) {
        z.acked = at;
        z.attempts = 0;
        fit_block(z, at, false);
        if (z.state == S_WAIT_ACK && at == z.position)
          start_data(z, at);
        else
          z.timer_us = z.config.timeout_us;
      }
      return;
    case ZSKIP:
      if (!z.file_open) return;
      z.files_failed++;
      close_file(z, ZM_PARTIAL);
      next_file(z);
      return;
    case ZCRC:
      if (z.state != S_WAIT_ANSWER) return;
      {
        uint32_t crc = 0;
        if (!file_crc(z, at, crc)) {
          zm_cancel(z, "Read error");
          return;
        }
        hex_position(z, ZCRC, crc);
        wait_for(z, S_WAIT_ANSWER);
      }
      return;
    case ZNAK:
      if (!another_attempt(z)) return;
      if (z.state == S_WAIT_ANSWER)
        send_zfile(z);
      else
        repeat_last_header(z);
      return;
    case ZFIN:
      if (z.state == S_WAIT_FIN) {
        z.out.push_back('O');
        z.out.push_back('O');
        finish(z);
      }
      return;
    default:
      return;
  }
}

void sender_timeout(Zmodem& z) {
  if (!another_attempt(z)) return;
  switch (z.state) {
    case S_WAIT_INIT:
      hex_header(z, ZRQINIT, NO_BYTES);
      wait_for(z, S_WAIT_INIT);
      return;
    case S_WAIT_ANSWER:
      send_zfile(z);
      return;
    case S_DATA:
    case S_WAIT_ACK:
      start_data(z, z.acked);
      return;
    case S_WAIT_EOF:
      send_zeof(z);
      return;
    case S_WAIT_FIN:
      hex_header(z, ZFIN, NO_BYTES);
      wait_for(z, S_WAIT_FIN);
      return;
    default:
      return;
  }
}

// Headers both ends take the same way; false for the others.
bool common_header(Zmodem& z) {
  switch (z.decoder.type) {
    case ZCHALLENGE:
      hex_header(z, ZACK, z.decoder.p);
      return true;
    case ZCAN:
    case ZABORT:
    case ZFERR:
      fail(z, "Cancelled by the remote");
      return true;
    default:
      return false;
  }
}

void start(Zmodem& z, const ZmConfig& config, const ZmFiles& files, bool sending) {
  z.config = config;
  z.files = files;
  z.sending = sending;
  z.decoder = ZmDecoder{};
  zm_decoder_reset(z.decoder);
  zm_escape_init(z.escape, config.escape_controls, config.escape_ff);
  z.out.clear();
  z.result = ZM_RUNNING;
  z.message = "";
  z.attempts = 0;
  z.peer_buffer = 0;
  z.peer_flags = 0;
  z.use_crc32 = false;
  z.file_open = false;
  memset(&z.info, 0, sizeof z.info);
  z.position = z.acked = z.eof_position = 0;
  z.at_eof = false;
  z.block = ZM_SUBPACKET;
  z.crc_length = 0;
  z.last_rpos = 0;
  z.since_ack = 0;
  z.files_done = z.files_failed = 0;
  z.errors = 0;
}

}  // namespace

ZmConfig zm_default_config() {
  ZmConfig c{};
  c.timeout_us = 10000000;
  c.retries = 10;
  return c;
}

void zm_start_receive(Zmodem& z, const ZmConfig& config, const ZmFiles& files) {
  start(z, config, files, false);
  send_zrinit(z);
}

void zm_start_send(Zmodem& z, const ZmConfig& config, const ZmFiles& files) {
  start(z, config, files, true);
  z.out.insert(z.out.end(), {'r', 'z', '\r'});
  hex_header(z, ZRQINIT, NO_BYTES);
  wait_for(z, S_WAIT_INIT);
}

bool zm_closing(const Zmodem& z) { return z.state == R_WAIT_OO || z.state == S_WAIT_FIN; }

void zm_input(Zmodem& z, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count && z.result == ZM_RUNNING; i++) {
    size_t run = zm_decode_run(z.decoder, bytes + i, count - i);
    if (run > 0) {
      i += run - 1;
      continue;
    }
    if (z.state == R_WAIT_OO && bytes[i] == 'O') {
      if (++z.attempts >= 2) finish(z);
      continue;
    }
    ZmEvent event = zm_decode(z.decoder, bytes[i]);
    switch (event) {
      case ZE_NONE:
        break;
      case ZE_CANCEL:
        fail(z, "Cancelled by the remote");
        break;
      case ZE_HEADER:
        if (common_header(z)) break;
        if (z.sending)
          sender_header(z);
        else
          receiver_header(z);
        break;
      case ZE_DATA:
        if (!z.sending) receiver_data(z);
        break;
      case ZE_BAD_HEADER:
      case ZE_BAD_DATA:
        if (!z.sending)
          receiver_error(z);
        else
          z.errors++;
        break;
    }
  }
}

void zm_elapse(Zmodem& z, long microseconds) {
  if (z.result != ZM_RUNNING) return;
  // A sender streaming without a window never waits for an answer.
  if (z.state == S_DATA && z.config.window == 0 && !frames_waited(z)) return;
  z.timer_us -= microseconds;
  if (z.timer_us > 0) return;
  if (z.sending)
    sender_timeout(z);
  else
    receiver_timeout(z);
}

long zm_wait_us(const Zmodem& z) { return z.timer_us > 0 ? z.timer_us : 1; }

bool zm_pump(Zmodem& z, size_t limit) {
  if (z.result != ZM_RUNNING || z.state != S_DATA) return false;
  bool waited = frames_waited(z);
  long window = window_of(z);
  while (z.out.size() < limit) {
    if (!waited && window > 0 && z.position - z.acked >= static_cast<uint32_t>(window)) return false;
    int want = z.block;
    if (waited && static_cast<long>(z.since_ack) + want > window) want = static_cast<int>(window - z.since_ack);
    if (want <= 0) want = 1;
    int got = z.files.read(z.files.context, z.position, z.buffer, want);
    if (got < 0) {
      zm_cancel(z, "Read error");
      return false;
    }
    bool last = got < want;
    z.since_ack += static_cast<uint32_t>(got);
    uint8_t end = ZCRCG;
    if (last) {
      end = ZCRCE;
    } else if (waited && static_cast<long>(z.since_ack) >= window) {
      end = ZCRCW;
    } else if (!waited && window > 0 && z.since_ack >= static_cast<uint32_t>(window / 4)) {
      end = ZCRCQ;
    }
    zm_put_subpacket(z.escape, z.out, z.buffer, got, end, z.use_crc32);
    z.position += static_cast<uint32_t>(got);
    if (end == ZCRCQ) z.since_ack = 0;
    if (last) {
      send_zeof(z);
      return false;
    }
    if (end == ZCRCW) {
      z.since_ack = 0;
      wait_for(z, S_WAIT_ACK);
      return false;
    }
  }
  return true;
}

void zm_cancel(Zmodem& z, const char* message) {
  zm_put_cancel(z.out);
  fail(z, message);
}
