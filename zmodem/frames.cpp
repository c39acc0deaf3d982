// ZMODEM frames: headers and data sub-packets, escaping, and the
// byte-at-a-time decoder.
#include <cstring>

#include "common/ascii.h"
#include "common/crc.h"
#include "common/crc32.h"
#include "zmodem/zmodem.h"

namespace {

enum DecoderState { HUNT, PAD, PAD_DLE, HEX, HEX_CR, HEX_LF, BIN, DATA, DATA_NEXT, CRC };

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// CRC-16 of the bytes, ready to send (high byte first).
uint16_t crc16_of(const uint8_t* bytes, int count, uint8_t extra, bool with_extra) {
  uint16_t crc = 0;
  for (int i = 0; i < count; i++) crc = update_crc(bytes[i], crc);
  if (with_extra) crc = update_crc(extra, crc);
  return update_crc(0, update_crc(0, crc));
}

bool takes_data(uint8_t type) { return type == ZFILE || type == ZDATA || type == ZSINIT || type == ZCOMMAND; }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ZmEvent header_done(ZmDecoder& d, bool good) {
  d.state = HUNT;
  if (!good) return ZE_BAD_HEADER;
  d.type = d.raw[0];
  memcpy(d.p, d.raw + 1, 4);
  if (takes_data(d.type)) {
    // A hex header's CR LF comes before its sub-packet.
    d.state = d.format == ZHEX ? HEX_CR : DATA;
    d.count = 0;
    d.data_crc32 = d.format == ZBIN32;
  }
  return ZE_HEADER;
}

bool header_crc_good(const ZmDecoder& d) {
  if (d.format == ZBIN32) {
    uint32_t crc = crc32_final(update_crc32(d.raw, 5, CRC32_START));
    uint32_t got = d.raw[5] | d.raw[6] << 8 | d.raw[7] << 16 | static_cast<uint32_t>(d.raw[8]) << 24;
    return crc == got;
  }
  uint16_t crc = 0;
  for (int i = 0; i < 7; i++) crc = update_crc(d.raw[i], crc);
  return crc == 0;
}

ZmEvent subpacket_done(ZmDecoder& d) {
  bool good;
  if (d.data_crc32) {
    uint32_t crc = update_crc32(d.data, static_cast<size_t>(d.count), CRC32_START);
    crc = crc32_final(update_crc32(d.end, crc));
    uint32_t got = d.raw[0] | d.raw[1] << 8 | d.raw[2] << 16 | static_cast<uint32_t>(d.raw[3]) << 24;
    good = crc == got;
  } else {
    uint16_t crc = 0;
    for (int i = 0; i < d.count; i++) crc = update_crc(d.data[i], crc);
    crc = update_crc(d.end, crc);
    crc = update_crc(d.raw[0], crc);
    good = update_crc(d.raw[1], crc) == 0;
  }
  if (!good) {
    d.state = HUNT;
    return ZE_BAD_DATA;
  }
  d.state = d.end == ZCRCG || d.end == ZCRCQ ? DATA_NEXT : HUNT;
  return ZE_DATA;
}

// The byte after a ZDLE: 0-255, 256 + the end byte for a sub-packet end,
// -1 when garbled.
int unescape(uint8_t c) {
  if (c >= ZCRCE && c <= ZCRCW) return 256 + c;
  if (c == ZRUB0) return 0x7F;
  if (c == ZRUB1) return 0xFF;
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return -1;
}

}  // namespace

void zm_escape_init(ZmEscape& e, bool escape_controls, bool escape_ff) {
  for (int b = 0; b < 256; b++) {
    int low = b & 0x7F;
    bool esc = low == ZDLE || low == DLE || low == XON || low == XOFF;
    if (escape_controls && (low < 0x20 || low == 0x7F)) esc = true;
    if (escape_ff && b == 0xFF) esc = true;
    e.table[b] = esc ? ESC_ALWAYS : low == CR ? ESC_AFTER_AT : ESC_NONE;
  }
  e.last = 0;
}

void zm_put_escaped(ZmEscape& e, std::vector<uint8_t>& out, uint8_t b) {
  bool esc = e.table[b] == ESC_ALWAYS || (e.table[b] == ESC_AFTER_AT && (e.last & 0x7F) == '@');
  e.last = b;
  if (!esc) {
    out.push_back(b);
    return;
  }
  out.push_back(ZDLE);
  out.push_back(b == 0x7F ? ZRUB0 : b == 0xFF ? ZRUB1 : static_cast<uint8_t>(b ^ 0x40));
}

void zm_position_bytes(uint32_t position, uint8_t p[4]) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(position >> (8 * i));
}

uint32_t zm_position(const uint8_t p[4]) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void zm_put_hex_header(std::vector<uint8_t>& out, uint8_t type, const uint8_t p[4]) {
  uint8_t bytes[7] = {type, p[0], p[1], p[2], p[3]};
  uint16_t crc = crc16_of(bytes, 5, 0, false);
  bytes[5] = static_cast<uint8_t>(crc >> 8);
  bytes[6] = static_cast<uint8_t>(crc);
  out.insert(out.end(), {ZPAD, ZPAD, ZDLE, ZHEX});
  for (uint8_t b : bytes) {
    out.push_back(static_cast<uint8_t>(HEX_DIGITS[b >> 4]));
    out.push_back(static_cast<uint8_t>(HEX_DIGITS[b & 15]));
  }
  out.push_back(CR);
  out.push_back(LF | 0x80);
  if (type != ZACK && type != ZFIN) out.push_back(XON);
}

void zm_put_bin_header(ZmEscape& e, std::vector<uint8_t>& out, uint8_t type, const uint8_t p[4], bool crc32) {
  uint8_t bytes[5] = {type, p[0], p[1], p[2], p[3]};
  out.push_back(ZPAD);
  out.push_back(ZDLE);
  out.push_back(crc32 ? ZBIN32 : ZBIN);
  for (uint8_t b : bytes) zm_put_escaped(e, out, b);
  if (crc32) {
    uint32_t crc = crc32_final(update_crc32(bytes, 5, CRC32_START));
    for (int i = 0; i < 4; i++) zm_put_escaped(e, out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = crc16_of(bytes, 5, 0, false);
    zm_put_escaped(e, out, static_cast<uint8_t>(crc >> 8));
    zm_put_escaped(e, out, static_cast<uint8_t>(crc));
  }
}

void zm_put_subpacket(ZmEscape& e, std::vector<uint8_t>& out, const uint8_t* data, int count, uint8_t end, bool crc32) {
  // Written in place, room made for every byte escaped; the same rule as
  // zm_put_escaped.
  size_t start = out.size();
  out.resize(start + 2 * static_cast<size_t>(count));
  uint8_t* to = out.data() + start;
  for (int i = 0; i < count; i++) {
    uint8_t b = data[i];
    uint8_t kind = e.table[b];
    if (kind == ESC_NONE || (kind == ESC_AFTER_AT && ((i ? data[i - 1] : e.last) & 0x7F) != '@')) {
      *to++ = b;
    } else {
      *to++ = ZDLE;
      *to++ = b == 0x7F ? ZRUB0 : b == 0xFF ? ZRUB1 : static_cast<uint8_t>(b ^ 0x40);
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  out.push_back(ZDLE);
  out.push_back(end);
  e.last = end;
  if (crc32) {
    uint32_t crc = crc32_final(update_crc32(end, update_crc32(data, static_cast<size_t>(count), CRC32_START)));
    for (int i = 0; i < 4; i++) zm_put_escaped(e, out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = crc16_of(data, count, end, true);
    zm_put_escaped(e, out, static_cast<uint8_t>(crc >> 8));
    zm_put_escaped(e, out, static_cast<uint8_t>(crc));
  }
}

void zm_put_cancel(std::vector<uint8_t>& out) {
  for (int i = 0; i < 8; i++) out.push_back(CAN);
  for (int i = 0; i < 8; i++) out.push_back(BS);
}

void zm_decoder_reset(ZmDecoder& d) {
  d.state = HUNT;
  d.escaped = false;
  d.count = 0;
  d.raw_count = 0;
}

size_t zm_decode_run(ZmDecoder& d, const uint8_t* bytes, size_t count) {
  if (d.escaped || (d.state != DATA && d.state != DATA_NEXT)) return 0;
  size_t room = static_cast<size_t>(ZM_SUBPACKET_MAX - (d.state == DATA ? d.count : 0));
  size_t n = 0;
  while (n < count && n < room) {
    uint8_t low = bytes[n] & 0x7F;
    if (low == ZDLE || low == XON || low == XOFF) break;
    n++;
  }
  if (n == 0) return 0;
  if (d.state == DATA_NEXT) {
    d.state = DATA;
    d.count = 0;
  }
  memcpy(d.data + d.count, bytes, n);
  d.count += static_cast<int>(n);
  d.cans = 0;
  return n;
}

ZmEvent zm_decode(ZmDecoder& d, uint8_t b) {
  if (b == CAN) {
    if (++d.cans >= 5) {
      d.cans = 0;
      zm_decoder_reset(d);
      return ZE_CANCEL;
    }
  } else {
    d.cans = 0;
  }
  // Unescaped XON and XOFF are flow control, never data.
  if ((b & 0x7F) == XON || (b & 0x7F) == XOFF) return ZE_NONE;
  if (d.state == DATA_NEXT) {
    d.state = DATA;
    d.count = 0;
  }
  if (d.state == HEX_CR || d.state == HEX_LF) {
    bool line_end = (b & 0x7F) == (d.state == HEX_CR ? CR : LF);
    d.state = d.state == HEX_CR && line_end ? HEX_LF : DATA;
    if (line_end) return ZE_NONE;
  }
  switch (d.state) {
    case HUNT:
      if (b == ZPAD) d.state = PAD;
      return ZE_NONE;
    case PAD:
      if (b == ZDLE)
        d.state = PAD_DLE;
      else if (b != ZPAD)
        d.state = HUNT;
      return ZE_NONE;
    case PAD_DLE:
      if (b == ZBIN || b == ZHEX || b == ZBIN32) {
        d.format = b;
        d.state = b == ZHEX ? HEX : BIN;
        d.raw_count = 0;
        d.hex_high = -1;
        d.escaped = false;
      } else {
        d.state = b == ZPAD ? PAD : HUNT;
      }
      return ZE_NONE;
    case HEX: {
      int v = hex_value(b & 0x7F);
      if (v < 0) return header_done(d, false);
      if (d.hex_high < 0) {
        d.hex_high = v;
        return ZE_NONE;
      }
      d.raw[d.raw_count++] = static_cast<uint8_t>(d.hex_high << 4 | v);
      d.hex_high = -1;
      if (d.raw_count < 7) return ZE_NONE;
      return header_done(d, header_crc_good(d));
    }
    default:
      break;
  }
  // The escaped states: a binary header, a sub-packet and its CRC.
  int value = b;
  if (d.escaped) {
    if (b == ZDLE) return ZE_NONE;  // a run of CAN: counted above
    d.escaped = false;
    value = unescape(b);
  } else if (b == ZDLE) {
    d.escaped = true;
    return ZE_NONE;
  }
  if (d.state == BIN) {
    if (value < 0 || value > 255) return header_done(d, false);
    d.raw[d.raw_count++] = static_cast<uint8_t>(value);
    if (d.raw_count < (d.format == ZBIN32 ? 9 : 7)) return ZE_NONE;
    return header_done(d, header_crc_good(d));
  }
  if (d.state == DATA) {
    if (value < 0) {
      d.state = HUNT;
      return ZE_BAD_DATA;
    }
    if (value > 255) {
      d.end = static_cast<uint8_t>(value - 256);
      d.crc_count = d.data_crc32 ? 4 : 2;
      d.raw_count = 0;
      d.state = CRC;
      return ZE_NONE;
    }
    if (d.count >= ZM_SUBPACKET_MAX) {
      d.state = HUNT;
      return ZE_BAD_DATA;
    }
    d.data[d.count++] = static_cast<uint8_t>(value);
    return ZE_NONE;
  }
  // CRC bytes of a sub-packet.
  if (value < 0 || value > 255) {
    d.state = HUNT;
    return ZE_BAD_DATA;
  }
  d.raw[d.raw_count++] = static_cast<uint8_t>(value);
  if (d.raw_count < d.crc_count) return ZE_NONE;
  return subpacket_done(d);
}
