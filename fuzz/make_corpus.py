#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into fuzz/corpus/NAME/ (run once;
the seeds are kept in the repository). Each seed is a small well-formed
exchange or file in the layout its target's comment describes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

SOH, STX, EOT, ACK, NAK, CAN, ESC, DLE, ETX = 1, 2, 4, 6, 0x15, 0x18, 0x1B, 0x10, 3
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def chunks(*parts):
    """The answering remote's layout: two bytes of length, low first."""
    out = b""
    for p in parts:
        out += struct.pack("<H", len(p)) + p
    return out


# --- XMODEM -------------------------------------------------------------

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def xm_block(number, data, crc, size=128):
    data = data.ljust(size, b"\x1a")
    head = bytes([STX if size == 1024 else SOH, number & 0xFF, 0xFF - (number & 0xFF)])
    if crc:
        return head + data + struct.pack(">H", crc16(data))
    return head + data + bytes([sum(data) & 0xFF])


def xm_pathname(name, size=None):
    text = name.encode() + b"\0" + (str(size).encode() if size is not None else b"")
    return xm_block(0, text.ljust(128, b"\0"), True)


# --- Kermit -------------------------------------------------------------

def tochar(n):
    return n + 32


def kpacket(kind, seq, data=b""):
    body = bytes([tochar(len(data) + 3), tochar(seq & 63), ord(kind)]) + data
    s = sum(body) & 0xFF
    check = (s + (s >> 6)) & 63
    return bytes([SOH]) + body + bytes([tochar(check), 0x0D])


def kquote(data):
    out = b""
    for b in data:
        c = b & 0x7F
        if c < 32 or c == 127:
            out += b"#" + bytes([b ^ 0x40])
        elif c == ord("#"):
            out += b"#" + bytes([b])
        else:
            out += bytes([b])
    return out


SEND_INIT = bytes([tochar(80), tochar(5), tochar(0), 0x40, tochar(13), ord("#")])


# --- the online service's records ---------------------------------------

def cis_checksum(number, data):
    c = number
    for b in data:
        c = ((c << 1) | (c >> 7)) & 0xFF
        c += b
        if c > 0xFF:
            c = (c + 1) & 0xFF
    return c


def cis_quote(b):
    if b <= 0x06 or 0x0E <= b <= 0x1F:
        return bytes([DLE, b | 0x40])
    return bytes([b])


def cis_record(number, data):
    out = bytes([SOH, number])
    for b in data:
        out += cis_quote(b)
    return out + bytes([ETX]) + cis_quote(cis_checksum(number, data))


def cis_request(number, data):
    return bytes([ESC, ord("A")]) + cis_record(number, data)


# --- squeezed files -----------------------------------------------------

def squeezed(name, nodes, bits):
    """Checksum, name, node count, the nodes' children, the code bits (the
    first bit in the low bit of each byte)."""
    out = struct.pack("<H", 0) + name + b"\0" + struct.pack("<H", len(nodes))
    for zero, one in nodes:
        out += struct.pack("<hh", zero, one)
    data = bytearray()
    for i, bit in enumerate(bits):
        if i % 8 == 0:
            data.append(0)
        if bit == "1":
            data[-1] |= 1 << (i % 8)
    return out + bytes(data)


def leaf(value):
    return -(value + 1)


SEEDS = {
    "telnet": [
        b"\x00" + bytes([IAC, DO, 0, IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 24]) + b"login: ",
        b"\x03" + bytes([IAC, SB, 24, 1, IAC, SE, IAC, IAC]) + b"a\r\0b\r\n" + bytes([IAC, 241, IAC, WONT, 0]),
        b"\x05" + bytes([IAC, WILL, 0, IAC, DONT, 3, IAC, SB, 31, IAC, IAC, 0, 80, IAC, WILL, 5]) + b"x" * 20,
    ],
    "console_render": [
        b"\x18\x1bE\x1bY  home\x1bY8 bottom\x1bx1\x1bj\x1bY8 status\x1bk\x1by1\r\n",
        b"\x59\x1bp reverse \x1bq\x1bF graphics \x1bG\x1b@ins\x1bO\x1bm14 colour\x1bm70\x1bb\x1bJ\x1bK\x1bl",
        b"\x19\x1bx5\x1by5\x1bx4\x1bw wrap off \x1bv\x1bL\x1bM\x1bN\x1bZ\x1bj\x1bk\x1b[1mansi\x1b[0m\x1b]0;t\x07",
        b"\x18\xf9\x10\x20\xf9\x11\x20\xfa\x10\x20\xfb\x00\x00text\xf8\x30\x00\xfc\x00\x00\x1bE",
    ],
    "console_keys": [
        b"\x00" + bytes([3, 0]) + b"\x1b[A" + bytes([3, 5]) + b"\x1bOP" + bytes([2, 50]) + b"ab",
        b"\x00" + bytes([1, 0]) + b"\x1d" + bytes([1, 2]) + b"s" + bytes([2, 1]) + b"\x1do" + bytes([1, 0]) + b"1",
        b"\x01" + bytes([1, 0]) + b"\x1b" + bytes([1, 30]) + b"x" + bytes([5, 0]) + b"\x1b[15~" + bytes([4, 0]) + b"\x1b[1;",
        b"\x02" + bytes([6, 0]) + b"\x1b\x1b\x1b[Bq" + bytes([3, 20]) + b"\x1b[M",
    ],
    "kiv_xmodem_receive": [
        # "" where the sender waits for the receiver's C or NAK: first (the
        # receiver empties the line before it) and after each EOT
        b"c\n\n" + chunks(b"", xm_block(1, b"first block\r\n", True), xm_block(2, bytes(range(128)), True), bytes([EOT])),
        b"\n\n" + chunks(b"", xm_block(1, b"checksum block", False), xm_block(1, b"checksum block", False), bytes([EOT])),
        b"ck\n\n" + chunks(b"", xm_block(1, b"k" * 1024, True, 1024), xm_block(2, b"short", True), bytes([EOT])),
        b"bc\n\n" + chunks(b"", xm_pathname("dir/one.txt", 20), b"", xm_block(1, b"one", True), bytes([EOT]), b"",
                           xm_pathname("")),
        b"b\n\n" + chunks(b"", xm_pathname("../up.txt"), bytes([CAN, CAN])),
        b"7y\nq\n" + chunks(b"", xm_block(1, b"seven", False), bytes([EOT])),
    ],
    "ombrel_xmodem_receive": [
        b"\x01out.bin\n" + chunks(b"", xm_block(1, b"crc block", True), xm_block(2, b"x" * 128, True), bytes([EOT])),
        b"\x00out.bin\n" + chunks(b"", xm_block(1, b"sum block", False), xm_block(3, b"out of order", False),
                                  bytes([CAN])),
        b"\x00\n",
    ],
    "ombrel_kermit_packet": [
        kpacket("S", 0, SEND_INIT) + kpacket("F", 1, b"FILE.TXT") + kpacket("D", 2, kquote(b"line\r\n#x\x7f")),
        kpacket("Z", 3) + kpacket("B", 4) + b"\x01#\x1fY=\r" + kpacket("E", 5, b"remote error"),
        kpacket("S", 0, bytes([tochar(94), tochar(10), tochar(2), 0x40 ^ 0x0A, tochar(10), ord("&")])) +
        b"noise\x01\x01" + kpacket("Y", 63),
    ],
    "ombrel_kermit_receive": [
        chunks(kpacket("S", 0, SEND_INIT), kpacket("F", 1, b"HELLO.TXT"), kpacket("D", 2, kquote(b"Hello\r\n")),
               kpacket("Z", 3), kpacket("B", 4)),
        chunks(kpacket("S", 0, SEND_INIT), kpacket("F", 1, b"../../x"), kpacket("F", 1, b"dir/ok.bin"),
               kpacket("D", 2, kquote(bytes(range(40)))), kpacket("D", 2, kquote(bytes(range(40)))),
               kpacket("Z", 3), kpacket("F", 4, b"TWO"), kpacket("Z", 5, b"D"), kpacket("B", 6)),
        chunks(kpacket("S", 0, SEND_INIT[:2]), kpacket("E", 1, b"cancelled")),
    ],
    "kiv_cis": [
        chunks(bytes([ESC, ord("I")]), cis_request(ord("1"), b"DBGET.BIN"), cis_record(ord("2"), b"A\x03B\x10\x1a\x7f"),
               cis_record(ord("3"), bytes([EOT])), b"\n"),
        chunks(cis_request(ord("1"), b"DATEXT.TXT"), cis_record(ord("2"), b"line one\r\n"),
               cis_record(ord("2"), b"line one\r\n"), cis_record(ord("3"), b"two"), b"\n"),
        chunks(cis_request(ord("1"), b"UAUP.TXT"), b".", b"/", b".", b".", b"\n"),
        chunks(cis_request(ord("9"), b"UBUP.TXT"), b".", b"\x15", b"\n"),
    ],
    "kiv_squeeze": [
        # a b, repeat 3 of b, end: a=0 b=10 90h=110 end=111
        squeezed(b"AB.TXT", [(leaf(ord("a")), 1), (leaf(ord("b")), 2), (leaf(0x90), leaf(256))],
                 "0" + "10" + "110" + "10" + "10" + "111"),
        squeezed(b"ONE", [(leaf(ord("x")), leaf(256))], "0001"),
        squeezed(b"BAD", [(1, 2), (0, leaf(1)), (leaf(2), leaf(256))], "0101"),
    ],
    "kiv_phones": [
        b"bigbbs\nother\tATDT111\nbigbbs\tATDT5551234\tb1200\n\x1ahidden\tATDT999\n",
        b"short\nshort\tATDT777\r\nnotab\nupper\tATDT444\tB2400\n",
        b"odd\nodd\tATDT555\tb-99999999\nearly\tbATDT888\tx\n",
    ],
    "ombrel_phonebook": [
        b"A\n\x1bE  Boards\r\n(A) First  !30$ATDT111$\r\n(B) Plain  $ATDT444$\r\n",
        b"x\r\n(a) Lower  $ATDT333$\r\n(C) Rate0  !02$ATDT555$\r\n",
        b"C\n(C) !99$",
    ],
    "modem_number_map": [
        b"T 555-1234\n# the board\n555-1234 127.0.0.1:2323\n  (555) 777-0000   tcp:localhost:23\n",
        b"P (555) 777-0000\n555-1234 127.0.0.1:2323\n  (555) 777-0000   telnet:[::1]:23\n5559999 12345\n",
        b"555W1234,;\n5551234\tbbs.example:x\n5551234 host.example\n",
    ],
    "kiv_command": [
        b"type notes.txt;wc notes.txt\n",
        b"dir *.*;dirr;era nosuch.txt\n",
        b"call board\n",
        b"t log.txt\nhello\r\x1bL",
        b"rc out.bin\n",
        b"s notes.txt\n",
        b"pe27 t\nabc\x1b",
        b"b1200 bye;init;reset 10;rep 1;rew;kill\n",
        b"hx;-ae;d;st;x\n",
        b"help\n\x03",
        b"f notes.txt\n",
    ],
}


def main():
    for name, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", name)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
