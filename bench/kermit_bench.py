#!/usr/bin/env python3
"""Kermit throughput of ombrel against C-Kermit and G-Kermit, run on demand.

Every pair moves one file over a pseudo-terminal line, median of --runs runs:
  C-Kermit -> C-Kermit (basic settings; the reference for the rows below it)
  ombrel -> C-Kermit, C-Kermit -> ombrel
  C-Kermit -> G-Kermit, then ombrel -> G-Kermit against it
  G-Kermit -> C-Kermit, then G-Kermit -> ombrel against it
C-Kermit always runs with the basic settings (94-byte packets, window 1,
type-1 check, no attributes or repeat counts), so the packet sizes of each
row and of its reference are the same. ombrel runs under a pseudo-terminal
of this script with keys typed (shift F7 and a name, or shift F6), at
--clock=1, its peer on ombrel's own exec: line; a C-Kermit pair runs under
socat, each side on its own pseudo-terminal. The send key is typed half a
second after ombrel starts, as a user starts the remote Kermit first; that
half second is in ombrel's time.

Links: direct with a 4 MB random file; then a relay of this script's own
that limits each direction to 115200 bit/s (11,520 bytes/s) and adds 5 ms
each way, with a 64 KiB file (the relay gives its peer a pseudo-terminal of
its own). Prints bytes per second, the CPU seconds of the whole pair (the
relay's CPU is in every relay figure), CPU per MB, and the ratio of times
and of CPU to the reference pair. G-Kermit waits a second before it starts:
that second is in its reference pair too.

  bench/kermit_bench.py [--ombrel PATH] [--runs N] [--only direct|relay] [--size BYTES]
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
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xmodem_bench import cpu_children, reap_all, set_subreaper  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 11520.0   # bytes per second, each direction
DELAY = 0.005    # seconds, each way
START_PAUSE = 0.5  # seconds before the send key

BASIC = """set block-check 1
set window-size 1
set send packet-length 94
set receive packet-length 94
set attributes off
set repeat counts off
set parity none
set prefixing all
set streaming off
set reliable off
set clear-channel off
set transfer locking-shift off
set transfer character-set transparent
set transfer mode manual
set file type binary
set file names literal
set send pathnames off
set receive pathnames off
set file collision overwrite
set quiet on
"""


def relay_main(argv):
    """Relay between standard input/output and a child on a pty of its own."""
    try:
        tty.setraw(0)
    except termios.error:
        pass
    pid, b = pty.fork()
    if pid == 0:
        tty.setraw(0)
        os.execvp(argv[0], argv)
    a = 0
    out_fd = {a: b, b: 1}
    queues = {a: [], b: []}
    busy_until = {a: 0.0, b: 0.0}
    open_fds = {a, b}
    while open_fds or any(queues.values()):
        now = time.monotonic()
        wait = 0.2
        for fd, q in queues.items():
            while q and q[0][0] <= now:
                data = q.pop(0)[1]
                while data:
                    try:
                        data = data[os.write(out_fd[fd], data):]
                    except OSError:
                        data = b""
            if q:
                wait = min(wait, max(0.0, q[0][0] - now))
        r, _, _ = select.select(list(open_fds), [], [], wait)
        now = time.monotonic()
        for fd in r:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                open_fds.clear()
                continue
            for i in range(0, len(data), 64):
                part = data[i:i + 64]
                start = max(now, busy_until[fd])
                busy_until[fd] = start + len(part) / RATE
                queues[fd].append((busy_until[fd] + DELAY, part))
        if not open_fds:
            for fd, q in queues.items():
                for _, data in q:
                    try:
                        os.write(out_fd[fd], data)
                    except OSError:
                        pass
            break
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)


def relay_words(relay, words):
    if not relay:
        return words
    return [sys.executable, os.path.abspath(__file__), "--relay", "--"] + words


def ckermit(tmp, action, name=None):
    words = ["kermit", os.path.join(tmp, "basic.ksc"), "-Y", "-q", action]
    return words + ([name] if name else [])


def gkermit(action, name=None):
    return ["gkermit", "-q", action] + ([name] if name else [])


def shell_words(words):
    return " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)


def run_pair(tmp, sender, receiver, relay):
    """Two peers under socat, each on its own pty; sender in src, receiver in dst."""
    def side(directory, words):
        command = "cd " + directory + " && exec " + shell_words(words)
        return "SYSTEM:" + command.replace("\\", "\\\\").replace(":", "\\:").replace(",", "\\,")
    left = side("src", sender)
    right = side("dst", relay_words(relay, receiver))
    cpu0 = cpu_children()
    t0 = time.monotonic()
    p = subprocess.Popen(["socat", "-t", "0.05", left + ",pty,setsid,ctty,raw,echo=0", right + ",pty,setsid,ctty,raw,echo=0"],
                         cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.wait()
    elapsed = time.monotonic() - t0
    reap_all()
    return True, elapsed, cpu_children() - cpu0


def run_ombrel(tmp, ombrel, sends, peer_words, relay):
    """ombrel under a pty of ours with keys typed; its peer on its exec: line."""
    cwd = os.path.join(tmp, "src" if sends else "dst")
    peer_dir = os.path.join(tmp, "dst" if sends else "src")
    line = "exec:cd " + shell_words([peer_dir]) + " && exec " + shell_words(relay_words(relay, peer_words))
    cpu0 = cpu_children()
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv(ombrel, [ombrel, "--console=h19", "--clock=1", "--line=" + line])
    seen = b""
    if sends:
        # As a user would, start the send once the remote Kermit is up: one
        # that starts later drops the first send-init, which then waits a
        # whole time-out. The pause counts in the time.
        end = time.monotonic() + START_PAUSE
        while time.monotonic() < end:
            if select.select([fd], [], [], 0.05)[0]:
                os.read(fd, 65536)
    os.write(fd, b"\x1ds7in.bin\r" if sends else b"\x1ds6")
    ok = None
    deadline = time.monotonic() + 900
    while ok is None and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if not r:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        seen = (seen + data)[-200:]
        if b"Kermit: done." in seen:
            ok = True
        elif b" failed." in seen:
            ok = False
    elapsed = time.monotonic() - t0
    os.write(fd, b"\x1dq")  # DELLINE
    end = time.monotonic() + 10
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                if not os.read(fd, 65536):
                    break
            except OSError:
                break
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            pid = 0
            break
    if pid:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(fd)
    reap_all()
    return bool(ok), elapsed, cpu_children() - cpu0


def measure(name, runs, tmp, fn):
    times, cpus = [], []
    with open(os.path.join(tmp, "src", "in.bin"), "rb") as f:
        original = f.read()
    dst = os.path.join(tmp, "dst")
    for _ in range(runs):
        for name in os.listdir(dst):
            os.remove(os.path.join(dst, name))
        ok, t, c = fn()
        good = False
        # G-Kermit sends the name in capitals.
        for name in os.listdir(dst):
            if name.lower() == "in.bin":
                with open(os.path.join(dst, name), "rb") as f:
                    good = f.read() == original
        if not (ok and good):
            print(f"  {name}: FAILED (ok={ok}, content={'good' if good else 'bad'})", flush=True)
        times.append(t)
        cpus.append(c)
    return statistics.median(times), statistics.median(cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ombrel", default=os.path.join(HERE, "..", "build", "ombrel"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["direct", "relay"])
    ap.add_argument("--size", type=int, help="file size for the chosen link")
    args = ap.parse_args()
    ombrel = os.path.abspath(args.ombrel)
    for tool in ("kermit", "gkermit", "socat"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found: apt-get install ckermit gkermit socat")
    if not os.access(ombrel, os.X_OK):
        sys.exit(f"no ombrel at {ombrel}: give --ombrel PATH")
    set_subreaper()
    links = [("direct", 4 * 1024 * 1024, False), ("relay", 64 * 1024, True)]
    for link, size, relay in links:
        if args.only and args.only != link:
            continue
        size = args.size or size
        tmp = tempfile.mkdtemp(prefix="kermitbench.")
        os.makedirs(os.path.join(tmp, "src"))
        os.makedirs(os.path.join(tmp, "dst"))
        with open(os.path.join(tmp, "basic.ksc"), "w") as f:
            f.write(BASIC)
        with open(os.path.join(tmp, "src", "in.bin"), "wb") as f:
            f.write(os.urandom(size))
        print(f"{link} link, {size} bytes, median of {args.runs}:", flush=True)
        groups = [
            [("C-Kermit -> C-Kermit", lambda: run_pair(tmp, ckermit(tmp, "-s", "in.bin"), ckermit(tmp, "-r"), relay)),
             ("ombrel -> C-Kermit", lambda: run_ombrel(tmp, ombrel, True, ckermit(tmp, "-r"), relay)),
             ("C-Kermit -> ombrel", lambda: run_ombrel(tmp, ombrel, False, ckermit(tmp, "-s", "in.bin"), relay))],
            [("C-Kermit -> G-Kermit", lambda: run_pair(tmp, ckermit(tmp, "-s", "in.bin"), gkermit("-r"), relay)),
             ("ombrel -> G-Kermit", lambda: run_ombrel(tmp, ombrel, True, gkermit("-r"), relay))],
            [("G-Kermit -> C-Kermit", lambda: run_pair(tmp, gkermit("-s", "in.bin"), ckermit(tmp, "-r"), relay)),
             ("G-Kermit -> ombrel", lambda: run_ombrel(tmp, ombrel, False, gkermit("-s", "in.bin"), relay))],
        ]
        for group in groups:
            base = None
            for name, fn in group:
                t, c = measure(name, args.runs, tmp, fn)
                if base is None:
                    base = (t, c)
                wire = f"  wire {size / RATE:.2f} s" if relay else ""
                print(f"  {name:22s} {size / t:10.0f} B/s  {t:7.3f} s  cpu {c:6.3f} s "
                      f"({c / (size / 1e6):.4f} s/MB)  time ratio {t / base[0]:.2f}  cpu ratio "
                      f"{(c / base[1]) if base[1] > 0 else float('nan'):.2f}{wire}", flush=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--relay":
        relay_main(sys.argv[3:] if sys.argv[2] == "--" else sys.argv[2:])
    else:
        main()
