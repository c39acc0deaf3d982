#!/usr/bin/env python3
"""Terminal mode against a host that sends a text at a given pace, run on demand.

Rows (each the median of --runs runs, the programs interleaved):
  line   the host paced at 115200 bit/s (11,520 bytes/s), 256 KiB
  100k   the host paced at 100,000 bytes/s, 1 MiB
  burst  4 MiB as fast as the host can write
The host (flood_host.py) honours XOFF and XON. kiv runs it on its own pseudo-terminal
(--line=exec:) with a capture file, ombrel (when built) the same way with
its capture buffer off; picocom and C-Kermit talk to it on a
pseudo-terminal of this script's, picocom with its log file, C-Kermit with
XON/XOFF flow control (and a session log with --peer-logs). Each program's console is a
pseudo-terminal read as fast as it writes. Wall time runs from the first
line of the text on the console to its last; CPU is the program's own
(not the host's). After each kiv run the capture file is checked against
the text.

  bench/terminal_paced.py [--kiv PATH] [--runs N] [--row line|100k|burst] [--peer-logs]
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
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from flood_host import make, own_cpu  # noqa: E402

ROWS = {
    "line": (11520.0, 256 * 1024),
    "100k": (100000.0, 1024 * 1024),
    "burst": (0.0, 4 * 1024 * 1024),
}
END = b"END-OF-FLOOD"

def watch(pid, fd, leave=None):
    """Reads the console until the end mark; (wall, cpu) or None."""
    tail, t0 = b"", None
    while True:
        r, _, _ = select.select([fd], [], [], 30)
        if not r:
            return None
        try:
            b = os.read(fd, 65536)
        except OSError:
            return None
        tail = (tail + b)[-4096:]
        if t0 is None and b"00000000 the" in tail:
            t0 = time.monotonic()
        if b"OVERRUN" in tail:
            return None
        if t0 is not None and END in tail:
            t1 = time.monotonic()
            cpu = own_cpu(pid)
            break
    if leave:
        os.write(fd, leave)
        end = time.time() + 10
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                try:
                    if not os.read(fd, 65536):
                        break
                except OSError:
                    break
            try:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    pid = 0
                    break
            except ChildProcessError:
                break
    return t1 - t0, cpu, pid


def stop(pid):
    if pid:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


def run_kiv(kiv, d, rate):
    log = os.path.join(d, "cap.txt")
    if os.path.exists(log):
        os.remove(log)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(kiv, [kiv, "--console=h19", f"--line=exec:exec python3 host.py --rate {rate}", "t", "cap.txt"])
    got = watch(pid, fd, leave=b"\x1dlx\r")
    stop(got[2] if got else pid)
    os.close(fd)
    if not got:
        return None
    with open(os.path.join(d, "flood.txt"), "rb") as f:
        want = f.read().replace(b"\n", b"\r\n")
    with open(log, "rb") as f:
        have = f.read().rstrip(b"\x1a")
    good = have == want
    return got[0], got[1], good


def run_ombrel(ombrel, d, rate):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(ombrel, [ombrel, "--console=h19", f"--line=exec:exec python3 host.py --rate {rate}"])
    got = watch(pid, fd)
    stop(pid)
    os.close(fd)
    return (got[0], got[1], True) if got else None


def run_peer(argv, d, rate):
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    host = subprocess.Popen([sys.executable, "host.py", "--rate", str(rate), "--cooked"], cwd=d,
                            stdin=master, stdout=master, stderr=subprocess.DEVNULL)
    os.close(master)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        argv = [a.replace("@LINE@", name) for a in argv]
        os.execvp(argv[0], argv)
    got = watch(pid, fd)
    stop(pid)
    host.kill()
    host.wait()
    os.close(fd)
    os.close(slave)
    return (got[0], got[1], True) if got else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", default=os.path.join(HERE, "..", "build", "kiv"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--row", choices=list(ROWS))
    ap.add_argument("--peer-logs", action="store_true",
                    help="C-Kermit keeps a session log too (it then costs it many times its CPU)")
    args = ap.parse_args()
    kiv = os.path.abspath(args.kiv)
    d = tempfile.mkdtemp(prefix="kivterm.")
    shutil.copy(os.path.join(HERE, "flood_host.py"), os.path.join(d, "host.py"))
    programs = [("kiv", lambda rate: run_kiv(kiv, d, rate))]
    ombrel = os.path.join(os.path.dirname(kiv), "ombrel")
    if os.access(ombrel, os.X_OK):
        programs.append(("ombrel", lambda rate: run_ombrel(ombrel, d, rate)))
    if shutil.which("picocom"):
        programs.append(("picocom", lambda rate: run_peer(
            ["picocom", "-q", "-b", "115200", "-g", "pico.log", "@LINE@"], d, rate)))
    if shutil.which("kermit"):
        programs.append(("C-Kermit", lambda rate: run_peer(
            ["kermit", "-Y", "-l", "@LINE@", "-b", "115200", "-C",
             "set carrier-watch off, set flow xon/xoff, " +
             ("log session kerm.log, " if args.peer_logs else "") + "connect"], d, rate)))
    for row, (rate, size) in ROWS.items():
        if args.row and args.row != row:
            continue
        make(d, size / (1024 * 1024))
        pace = f"{rate:.0f} bytes/s" if rate else "as fast as the host writes"
        print(f"{row}: {size // 1024} KiB, host {pace}, median of {args.runs}:")
        results = {name: [] for name, _ in programs}
        for _ in range(args.runs):
            for name, fn in programs:
                got = fn(rate)
                if got is None:
                    print(f"  {name}: stalled or overrun")
                elif not got[2]:
                    print(f"  {name}: capture file differs from the text")
                if got:
                    results[name].append(got)
        base = omb = None
        for name, _ in programs:
            if not results[name]:
                continue
            wall = statistics.median(r[0] for r in results[name])
            cpu = statistics.median(r[1] for r in results[name])
            line = f"  {name:9s} {wall:7.2f} s wall  {size / wall:9.0f} B/s"
            if rate:
                line += f" ({size / wall / rate:5.1%} of the host's pace)"
            line += f"  {cpu:6.3f} s CPU"
            if base is None:
                base = (wall, cpu)
            elif name == "ombrel":
                omb = (wall, cpu)
            else:
                line += f"   kiv/{name}: wall {base[0] / wall:.2f}  CPU {base[1] / cpu if cpu else float('inf'):.2f}"
                if omb:
                    line += f"   ombrel/{name}: wall {omb[0] / wall:.2f}  CPU {omb[1] / cpu if cpu else float('inf'):.2f}"
            print(line)
    shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
