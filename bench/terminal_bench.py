#!/usr/bin/env python3
"""Terminal mode against the flood host (bench/lib/flood_host.py), run on demand.

Rows (every program once a round, in turn; medians of --runs rounds, a
ratio the median of the rounds' ratios):
  paced   the host paced at 115200 bit/s (11,520 bytes/s), --paced-kib KiB,
          honouring XOFF: kiv (capture on) on tcp:, telnet:, the modem and a
          pseudo-terminal used as a serial device; ombrel on tcp:; picocom
          and C-Kermit (connect, XON/XOFF) on the pseudo-terminal
  fast    the host at 1 MB/s honouring XOFF, 1 MiB, capture off and on:
          kiv and ombrel on tcp:, kiv on the pseudo-terminal, picocom and
          C-Kermit (capture: picocom's log file, C-Kermit's session log)
  flood   ombrel on tcp: flooded for --seconds by a host that never reads:
          the XOFFs it sent (read by the host once the flood ends) and its
          peak memory
The host listens on 127.0.0.1; the pseudo-terminal is socat's, joined to
the same host by tcp, so picocom, C-Kermit and kiv on /dev/pts/N share one
link. Programs run at --clock=1, each console a pseudo-terminal read as
fast as it writes, and the host starts at a 'g' typed once the program is
up; the time runs from the text's first line on the console to its last.
kiv's capture file is checked against the text.

  bench/terminal_bench.py [--kiv PATH] [--runs N] [--row paced|fast|flood]
                          [--paced-kib N] [--seconds S]
"""
import argparse
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from flood_host import make, own_cpu  # noqa: E402
from rounds import interleave, median_ratio  # noqa: E402

HOST = os.path.join(HERE, "lib", "flood_host.py")
LINE_RATE = 11520.0
END = b"END-OF-FLOOD"
PREFIX = b"\x1d"


class Host:
    """The flood host listening in d, and socat's pseudo-terminal on it if asked."""

    def __init__(self, d, options, pty_link=False):
        port_file = os.path.join(d, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.proc = subprocess.Popen([sys.executable, HOST, "send", "--listen", "--go"] + options, cwd=d,
                                     stdin=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < end:
            time.sleep(0.005)
        self.port = open(port_file).read()
        self.socat = None
        self.device = None
        if pty_link:
            link = os.path.join(d, "ptyline")
            if os.path.lexists(link):
                os.remove(link)
            self.socat = subprocess.Popen(["socat", f"PTY,link={link},raw,echo=0", f"TCP:127.0.0.1:{self.port}"],
                                          stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.lexists(link) and time.monotonic() < end:
                time.sleep(0.005)
            self.device = os.path.realpath(link)

    def stop(self):
        for p in (self.socat, self.proc):
            if p:
                p.kill()
                p.wait()


class Console:
    """A program under a pseudo-terminal of ours."""

    def __init__(self, d, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(d)
            os.execvp(argv[0], argv)
        self.tail = b""

    def read(self, seconds, until=None):
        """Reads for up to seconds, or until the text shows; True if it did."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], max(0.0, end - time.monotonic()))
            if not r:
                continue
            try:
                b = os.read(self.fd, 65536)
            except OSError:
                return False
            self.tail = (self.tail + b)[-4096:]
            if until and until in self.tail:
                return True
        return False

    def type(self, keys):
        os.write(self.fd, keys)

    def watch(self):
        """Reads until the end mark: (wall, own cpu), or None."""
        t0 = None
        while True:
            r, _, _ = select.select([self.fd], [], [], 30)
            if not r:
                return None
            try:
                b = os.read(self.fd, 65536)
            except OSError:
                return None
            self.tail = (self.tail + b)[-4096:]
            if t0 is None and b"00000000 the" in self.tail:
                t0 = time.monotonic()
            if b"OVERRUN" in self.tail:
                return None
            if t0 is not None and END in self.tail:
                return time.monotonic() - t0, own_cpu(self.pid)

    def leave(self, keys):
        """Types keys and waits for the program to end."""
        if keys:
            os.write(self.fd, keys)
            end = time.monotonic() + 10
            while time.monotonic() < end:
                self.read(0.2)
                if os.waitpid(self.pid, os.WNOHANG)[0]:
                    self.pid = 0
                    break
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def captured_whole(d):
    with open(os.path.join(d, "flood.txt"), "rb") as f:
        want = f.read().replace(b"\n", b"\r\n")
    try:
        with open(os.path.join(d, "cap.txt"), "rb") as f:
            have = f.read().rstrip(b"\x1a")
    except OSError:
        return False
    # On the modem its own lines come first.
    return have[have.find(b"00000000 the"):] == want


def run(d, host_options, kind, program, capture, tools):
    """One run: (wall, cpu) or None."""
    uses_pty = kind == "pty"
    host = Host(d, host_options, uses_pty)
    for name in ("cap.txt", "pico.log", "kerm.log"):
        if os.path.exists(os.path.join(d, name)):
            os.remove(os.path.join(d, name))
    line = {"tcp": f"tcp:127.0.0.1:{host.port}", "telnet": f"telnet:127.0.0.1:{host.port}", "modem": "modem",
            "pty": host.device}[kind]
    if program == "kiv":
        argv = [tools["kiv"], "--console=h19", "--clock=1", "--line=" + line, "t"] + (["cap.txt"] if capture else [])
    elif program == "ombrel":
        argv = [tools["ombrel"], "--console=h19", "--clock=1", "--line=" + line]
    elif program == "picocom":
        argv = ["picocom", "-q", "-b", "115200"] + (["-g", "pico.log"] if capture else []) + [line]
    else:
        argv = ["kermit", "-Y", "-l", line, "-b", "115200", "-C",
                "set carrier-watch off, set flow xon/xoff, " + ("log session kerm.log, " if capture else "") +
                "connect"]
    c = Console(d, argv)
    c.read(0.7)
    if kind == "modem":
        c.type(f"ATDT 127.0.0.1:{host.port}\r".encode())
        c.read(10, b"CONNECT")
    if program == "ombrel" and capture:
        c.type(PREFIX + b"4")
        c.read(0.3)
    c.type(b"g")
    got = c.watch()
    c.leave(PREFIX + b"lx\r" if program == "kiv" and capture else None)
    host.stop()
    if got and program == "kiv" and capture and not captured_whole(d):
        print("  kiv: capture file differs from the text", flush=True)
    return got


def table(d, tools, title, size, host_options, rows, runs, rate, base):
    """Runs the rows (name, kind, program, capture) in rounds and prints them."""
    print(f"{title}, median of {runs} rounds:", flush=True)
    results = interleave(runs, [lambda r=r: run(d, host_options, *r, tools) for r in rows.values()])
    base_wall = [g[0] if g else None for g in results[list(rows).index(base)]] if base in rows else None
    for name, got in zip(rows, results):
        done = [g for g in got if g]
        if len(done) < len(got):
            print(f"  {name}: {len(got) - len(done)} of {len(got)} runs stalled or overran")
        if not done:
            continue
        wall = statistics.median(g[0] for g in done)
        cpu = statistics.median(g[1] for g in done)
        text = f"  {name:22s} {wall:7.2f} s  {size / wall:9.0f} B/s"
        if rate:
            text += f"  {size / wall / rate:6.1%} of the line rate"
        text += f"  {cpu:6.3f} s CPU"
        if base_wall and name != base:
            walls = [g[0] if g else None for g in got]
            text += f"  time/{base} {median_ratio(walls, base_wall):.2f}"
        print(text, flush=True)


def flood_row(d, tools, seconds):
    """ombrel flooded by a host that never reads: XOFFs sent, peak memory."""
    host = Host(d, ["--no-read", "--seconds", str(seconds), "--log", "flood.log"])
    c = Console(d, [tools["ombrel"], "--console=h19", "--clock=1", f"--line=tcp:127.0.0.1:{host.port}"])
    c.read(0.7)
    c.type(b"g")
    taken = 0
    end = time.monotonic() + seconds + 1
    while time.monotonic() < end:
        r, _, _ = select.select([c.fd], [], [], 0.5)
        if r:
            try:
                taken += len(os.read(c.fd, 65536))
            except OSError:
                break
    peak = rss = 0
    for field in open(f"/proc/{c.pid}/status"):
        if field.startswith("VmHWM:"):
            peak = int(field.split()[1]) / 1024
        if field.startswith("VmRSS:"):
            rss = int(field.split()[1]) / 1024
    # The host reads what was sent to it, then logs DONE.
    host.proc.wait(timeout=120)
    c.leave(None)
    host.stop()
    log = open(os.path.join(d, "flood.log")).read()
    xoffs = log.count("XOFF at")
    print(f"flood: ombrel on tcp: for {seconds:.0f} s from a host that never reads: {taken / 1e6:.1f} MB shown,"
          f" {xoffs} XOFFs sent ({xoffs / max(1, taken) * 1000:.2f} per KB shown), peak RSS {peak:.1f} MB,"
          f" RSS at the end {rss:.1f} MB", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", default=os.path.join(HERE, "..", "build", "kiv"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--row", choices=["paced", "fast", "flood"])
    ap.add_argument("--paced-kib", type=int, default=128)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    kiv = os.path.abspath(args.kiv)
    tools = {"kiv": kiv, "ombrel": os.path.join(os.path.dirname(kiv), "ombrel")}
    if not shutil.which("socat"):
        sys.exit("socat not found: apt-get install socat")
    peers = [p for p in ("picocom", "kermit") if shutil.which(p)]
    d = tempfile.mkdtemp(prefix="kivterm.")
    if args.row in (None, "paced"):
        make(d, args.paced_kib / 1024)
        size = os.path.getsize(os.path.join(d, "flood.txt"))
        rows = {f"kiv {k}": (k, "kiv", True) for k in ("tcp", "telnet", "modem", "pty")}
        rows["ombrel tcp"] = ("tcp", "ombrel", False)
        rows.update({f"{p} pty": ("pty", p, False) for p in peers})
        table(d, tools, f"paced: {size} bytes, host at 115200 bit/s", size, ["--rate", str(LINE_RATE)], rows,
              args.runs, LINE_RATE, "picocom pty")
    if args.row in (None, "fast"):
        make(d, 1)
        size = os.path.getsize(os.path.join(d, "flood.txt"))
        for capture in (False, True):
            rows = {"kiv tcp": ("tcp", "kiv", capture), "kiv pty": ("pty", "kiv", capture),
                    "ombrel tcp": ("tcp", "ombrel", capture)}
            rows.update({f"{p} pty": ("pty", p, capture) for p in peers})
            table(d, tools, f"fast: {size} bytes, host at 1 MB/s, capture {'on' if capture else 'off'}", size,
                  ["--rate", "1000000"], rows, args.runs, 0, "picocom pty")
    if args.row in (None, "flood"):
        make(d, 1)
        flood_row(d, tools, args.seconds)
    shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
