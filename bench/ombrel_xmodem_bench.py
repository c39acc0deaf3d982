#!/usr/bin/env python3
"""XMODEM-128 (CRC) throughput of ombrel's F6 and F7 against lrzsz, run on demand.

Pairs, run in turn in each of --runs rounds (medians; a ratio is the
median of the rounds' ratios), on the links of xmodem_bench.py (bench/lib/xmodem_pair.py: a
direct socket pair with a 4 MB random file; its relay limiting each
direction to 115200 bit/s and adding 5 ms each way, with 64 KiB):
  sx -> rx -c (lrzsz), sx -> ombrel F6 (CRC set in F2), ombrel F7 -> rx -c.
ombrel runs at --clock=1 under a pseudo-terminal and is typed at as a user
would; its time runs from the moment its side of the transfer is typed and
the peer starts, to the line that ends the transfer. Prints bytes per
second, the time ratio to the lrzsz pair, and the processor seconds of
each side by itself: ombrel receiving beside rx, ombrel sending beside sx
(the relay's time is in neither).

  bench/ombrel_xmodem_bench.py [--ombrel PATH] [--runs N] [--only direct|relay]
"""
import argparse
import os
import pty
import select
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import xmodem_pair as xp  # noqa: E402  the lrzsz pair, the rounds
from flood_host import own_cpu  # noqa: E402
from relay import relay_words  # noqa: E402

PREFIX = b"\x1d"  # the console's prefix key for Z-100 keys


class Ombrel:
    def __init__(self, binary, tmp, line):
        self.out = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(tmp)
            os.execv(binary, [binary, "--line=pipe:" + line, "--console=h19", "--clock=1"])

    def wait_for(self, texts, timeout):
        """Reads the screen until one of texts shows; that text or None."""
        end = time.monotonic() + timeout
        while True:
            for t in texts:
                if t in self.out:
                    return t
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if r:
                try:
                    self.out += os.read(self.fd, 65536)
                except OSError:
                    return None

    def type(self, keys):
        os.write(self.fd, keys)

    def end(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def run_ombrel(tmp, binary, sends, relay):
    """One transfer, the peer started once ombrel's side has been typed:
    ok, time, and ombrel's own seconds in the place of rx or sx."""
    go = os.path.join(tmp, "go")
    if not os.path.exists(go):
        os.mkfifo(go)
    peer_words = ["rx", "-q", "-c", "out.bin"] if sends else ["sx", "-q", "in.bin"]
    # The peer waits on a FIFO, which costs nothing until the line comes.
    line = f"sh -c 'read start < go; exec {' '.join(relay_words(relay, peer_words))}'"
    o = Ombrel(binary, tmp, line)
    ok = o.wait_for([b"Verified Transfer"], 10) is not None
    if ok and not sends:
        o.out = b""
        o.type(PREFIX + b"2")
        ok = o.wait_for([b"Set Xmodem to CRC"], 5) is not None
        o.type(b"q\r")
    o.out = b""
    o.type(PREFIX + (b"7" if sends else b"6"))
    ok = ok and o.wait_for([b"==>  "], 5) is not None
    o.type(b"in.bin\r" if sends else b"out.bin\r")
    if sends:
        ok = ok and o.wait_for([b"Synchronizing"], 5) is not None
    cpu0 = own_cpu(o.pid)
    t0 = time.monotonic()
    with open(go, "w") as f:
        f.write("go\n")
    good = b"File send completed" if sends else b"File Received Successfully"
    ended = o.wait_for([good, b"Terminating", b"Not Responding"], 600)
    elapsed = time.monotonic() - t0
    cpu = own_cpu(o.pid) - cpu0
    if sends:
        time.sleep(0.2)  # rx closes its file as it ends
    o.end()
    ok = ok and ended == good and (not sends or b"CRC Transfer Requested" in o.out)
    return (ok, elapsed, None, cpu) if sends else (ok, elapsed, cpu, None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ombrel", default=os.path.join(HERE, "..", "build", "ombrel"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["direct", "relay"])
    args = ap.parse_args()
    binary = os.path.abspath(args.ombrel)
    xp.find_helper(binary)
    for tool in ("sx", "rx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found: apt-get install lrzsz")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no ombrel at {binary}: give --ombrel PATH")
    links = [("direct", 4 * 1024 * 1024, False), ("relay", 64 * 1024, True)]
    for link, size, relay in links:
        if args.only and args.only != link:
            continue
        tmp = tempfile.mkdtemp(prefix="ombrelbench.")
        with open(os.path.join(tmp, "in.bin"), "wb") as f:
            f.write(os.urandom(size))
        print(f"{link} link, {size} bytes, 128-byte blocks, CRC, median of {args.runs} rounds"
              f" (ratios: the median of each round's):")
        pair, f6, f7 = xp.measure_rounds(args.runs, tmp, [
            lambda: xp.run_lrzsz_sides(tmp, ["sx", "-q", "in.bin"], ["rx", "-q", "-c", "out.bin"], relay),
            lambda: run_ombrel(tmp, binary, False, relay),
            lambda: run_ombrel(tmp, binary, True, relay)], 128)
        xp.print_pairs(size, relay, pair, [("sx -> ombrel F6", f6, 1), ("ombrel F7 -> rx -c", f7, 2)],
                       lambda own: f"{own / (size / 1e6):.4f} s/MB")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
