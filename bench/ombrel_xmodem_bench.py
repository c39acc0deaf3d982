#!/usr/bin/env python3
"""XMODEM-128 (CRC) throughput of ombrel's F6 and F7 against lrzsz, run on demand.

Pairs, each the median of --runs runs, on the links of xmodem_bench.py (a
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
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "xmodem_bench.py")  # its --relay mode
RATE = 11520.0   # the relay's bytes per second, each direction
PREFIX = b"\x1d"  # the console's prefix key for Z-100 keys


def counted_main(argv):
    """--cpu FILE -- words: runs words on our standard input and output and
    writes their processor seconds (their own, not ours) to FILE."""
    path, words = argv[0], argv[2:]
    pid = os.fork()
    if pid == 0:
        os.execvp(words[0], words)
    _, status, usage = os.wait4(pid, 0)
    with open(path, "w") as f:
        f.write(f"{usage.ru_utime + usage.ru_stime}\n")
    sys.exit(os.waitstatus_to_exitcode(status))


def counted(tmp, name, words):
    return [sys.executable, os.path.abspath(__file__), "--cpu", os.path.join(tmp, name), "--"] + words


def read_counted(tmp, name):
    with open(os.path.join(tmp, name)) as f:
        return float(f.read())


def relay_words(relay, words):
    return [sys.executable, RELAY, "--relay", "--"] + words if relay else words


def own_cpu(pid):
    """Processor seconds of the process itself, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_lrzsz(tmp, relay):
    """sx and rx -c on a socket pair (rx through the relay if asked):
    ok, time, rx's and sx's own seconds."""
    s1, s2 = socket.socketpair()
    t0 = time.monotonic()
    sx = subprocess.Popen(counted(tmp, "sx.cpu", ["sx", "-q", "in.bin"]), cwd=tmp, stdin=s1, stdout=s1,
                          stderr=subprocess.DEVNULL)
    rx = subprocess.Popen(relay_words(relay, counted(tmp, "rx.cpu", ["rx", "-q", "-c", "out.bin"])), cwd=tmp,
                          stdin=s2, stdout=s2, stderr=subprocess.DEVNULL)
    s1.close()
    s2.close()
    ok = sx.wait() == 0
    ok = rx.wait() == 0 and ok
    return ok, time.monotonic() - t0, read_counted(tmp, "rx.cpu"), read_counted(tmp, "sx.cpu")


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


def same_but_padding(original, copy):
    return copy[:len(original)] == original and set(copy[len(original):]) <= {0x1A} and \
        len(copy) - len(original) < 128


def measure(runs, tmp, fn):
    """Median time and median receiver and sender seconds of runs of fn."""
    times, rcpu, scpu = [], [], []
    with open(os.path.join(tmp, "in.bin"), "rb") as f:
        original = f.read()
    for _ in range(runs):
        out = os.path.join(tmp, "out.bin")
        if os.path.exists(out):
            os.remove(out)
        ok, t, r, s = fn()
        with open(out, "rb") as f:
            good = same_but_padding(original, f.read())
        if not (ok and good):
            print(f"  FAILED (ok={ok}, content={'good' if good else 'bad'})")
        times.append(t)
        if r is not None:
            rcpu.append(r)
        if s is not None:
            scpu.append(s)
    med = lambda v: statistics.median(v) if v else None  # noqa: E731
    return med(times), med(rcpu), med(scpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ombrel", default=os.path.join(HERE, "..", "build", "ombrel"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["direct", "relay"])
    args = ap.parse_args()
    binary = os.path.abspath(args.ombrel)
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
        print(f"{link} link, {size} bytes, 128-byte blocks, CRC, median of {args.runs}:")
        base_t, rx_cpu, sx_cpu = measure(args.runs, tmp, lambda: run_lrzsz(tmp, relay))
        f6_t, f6_cpu, _ = measure(args.runs, tmp, lambda: run_ombrel(tmp, binary, False, relay))
        f7_t, _, f7_cpu = measure(args.runs, tmp, lambda: run_ombrel(tmp, binary, True, relay))
        megabytes = size / 1e6

        def wire(t):
            return f"  wire {size / RATE:.2f} s, {t / (size / RATE) - 1:+.1%} over" if relay else ""

        print(f"  {'sx -> rx -c (lrzsz)':20s} {size / base_t:10.0f} B/s  {base_t:7.3f} s"
              f"  cpu rx {rx_cpu:6.3f} s, sx {sx_cpu:6.3f} s{wire(base_t)}")
        for name, t, own, peer_name, peer in (("sx -> ombrel F6", f6_t, f6_cpu, "rx", rx_cpu),
                                              ("ombrel F7 -> rx -c", f7_t, f7_cpu, "sx", sx_cpu)):
            print(f"  {name:20s} {size / t:10.0f} B/s  {t:7.3f} s  time ratio {t / base_t:.2f}"
                  f"  cpu {own:6.3f} s ({own / megabytes:.4f} s/MB), {peer_name} {peer:6.3f} s,"
                  f" ratio {own / peer if peer > 0 else float('nan'):.2f}{wire(t)}")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--cpu":
        counted_main(sys.argv[2:])
    else:
        main()
