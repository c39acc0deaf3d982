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
--clock=1, its line a pseudo-terminal of socat's and its peer on another,
the same link as a pair's: a C-Kermit pair runs under socat, each side on
its own pseudo-terminal. Every round runs each row of a group in turn, and
a ratio is the median of the rounds' ratios. The send key is typed half a
second after ombrel starts, as a user starts the remote Kermit first; that
half second is in ombrel's time.

Links: direct with a 4 MB random file; then a relay of this script's own
(bench/lib/relay.py) that limits each direction to 115200 bit/s (11,520 bytes/s) and adds 5 ms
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from relay import RATE, relay_words  # noqa: E402
from rounds import cpu_children, interleave, median_ratio, reap_all, set_subreaper  # noqa: E402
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


def ckermit(tmp, action, name=None):
    words = ["kermit", os.path.join(tmp, "basic.ksc"), "-Y", "-q", action]
    return words + ([name] if name else [])


def gkermit(action, name=None):
    return ["gkermit", "-q", action] + ([name] if name else [])


def shell_words(words):
    return " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)


def socat_system(directory, words):
    """A socat SYSTEM address running words in directory."""
    command = "cd " + directory + " && exec " + shell_words(words)
    return "SYSTEM:" + command.replace("\\", "\\\\").replace(":", "\\:").replace(",", "\\,")


def run_pair(tmp, sender, receiver, relay):
    """Two peers under socat, each on its own pty; sender in src, receiver in dst."""
    left = socat_system("src", sender)
    right = socat_system("dst", relay_words(relay, receiver, on_pty=True))
    cpu0 = cpu_children()
    t0 = time.monotonic()
    p = subprocess.Popen(["socat", "-t", "0.05", left + ",pty,setsid,ctty,raw,echo=0", right + ",pty,setsid,ctty,raw,echo=0"],
                         cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.wait()
    elapsed = time.monotonic() - t0
    reap_all()
    return True, elapsed, cpu_children() - cpu0


def run_ombrel(tmp, ombrel, sends, peer_words, relay):
    """ombrel under a pty of ours with keys typed; its line the same socat
    link as a pair's: a pseudo-terminal of socat's, its peer on another."""
    cwd = os.path.join(tmp, "src" if sends else "dst")
    peer_dir = "dst" if sends else "src"
    link = os.path.join(tmp, "line")
    if os.path.lexists(link):
        os.remove(link)
    peer = socat_system(peer_dir, relay_words(relay, peer_words, on_pty=True))
    cpu0 = cpu_children()
    t0 = time.monotonic()
    socat = subprocess.Popen(["socat", "-t", "0.05", f"PTY,link={link},raw,echo=0", peer + ",pty,setsid,ctty,raw,echo=0"],
                             cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.lexists(link) and time.monotonic() - t0 < 5:
        time.sleep(0.002)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv(ombrel, [ombrel, "--console=h19", "--clock=1", "--line=" + os.path.realpath(link)])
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
    try:
        socat.wait(timeout=10)
    except subprocess.TimeoutExpired:
        socat.kill()
    reap_all()
    return bool(ok), elapsed, cpu_children() - cpu0


def checked(name, tmp, fn):
    """One transfer with the received file compared: (time, cpu)."""
    with open(os.path.join(tmp, "src", "in.bin"), "rb") as f:
        original = f.read()
    dst = os.path.join(tmp, "dst")
    for old in os.listdir(dst):
        os.remove(os.path.join(dst, old))
    ok, t, c = fn()
    good = False
    # G-Kermit sends the name in capitals.
    for got in os.listdir(dst):
        if got.lower() == "in.bin":
            with open(os.path.join(dst, got), "rb") as f:
                good = f.read() == original
    if not (ok and good):
        print(f"  {name}: FAILED (ok={ok}, content={'good' if good else 'bad'})", flush=True)
    return t, c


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
            # Each round runs every row of the group in turn.
            rows = interleave(args.runs, [lambda n=name, f=fn: checked(n, tmp, f) for name, fn in group])
            base_t = [r[0] for r in rows[0]]
            base_c = [r[1] for r in rows[0]]
            for (name, _), got in zip(group, rows):
                times, cpus = [r[0] for r in got], [r[1] for r in got]
                t, c = statistics.median(times), statistics.median(cpus)
                wire = f"  wire {size / RATE:.2f} s" if relay else ""
                print(f"  {name:22s} {size / t:10.0f} B/s  {t:7.3f} s  cpu {c:6.3f} s "
                      f"({c / (size / 1e6):.4f} s/MB)  time ratio {median_ratio(times, base_t):.2f}  cpu ratio "
                      f"{median_ratio(cpus, base_c):.2f}{wire}", flush=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
