#!/usr/bin/env python3
"""XMODEM throughput and processor time of kiv against lrzsz, run on demand.

Pairs, run in turn in each of --runs rounds (medians; a ratio is the
median of the rounds' ratios, so that the machine's drift cancels):
  sx -k -> kiv rck, kiv sk -> rx -c, and sx -k -> rx -c for comparison
  (with --blocks 128: sx -> kiv rc, kiv s -> rx -c, sx -> rx -c).
Links: a direct socket pair with a 4 MB random file; then a relay of this
script's own that limits each direction to 115200 bit/s (11,520 bytes/s)
and adds 5 ms each way, with a 64 KiB file. Prints bytes per second, the
time of the pair, and the processor seconds of each side by itself (the
relay's are in neither): kiv receiving beside rx, kiv sending beside sx,
with the ratio. rx acknowledges EOT only after about a second; that second
is in the lrzsz pair's time and in kiv sk's alike. Each peer runs under
bench_child_cpu (built beside kiv), which reports its processor time so
that it can be taken out of kiv's, which waits for it.

With --keyboard kiv's console is a pseudo-terminal, as a user's is and as\nombrel's benchmark has it, instead of /dev/null and a file.\n\n  bench/xmodem_bench.py [--kiv PATH] [--runs N] [--only direct|relay] [--blocks 1024|128] [--keyboard]
"""
import argparse
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import xmodem_pair as xp  # noqa: E402
from relay import relay_words  # noqa: E402
from rounds import reap_all, set_subreaper  # noqa: E402


def run_kiv(tmp, kiv, peer_words, kiv_words, relay, receiving, keyboard=False):
    """kiv with the peer on its pipe: line. Returns ok, time and kiv's own
    seconds in the place of the side it plays (receiver, sender). With
    keyboard, kiv's console is a pseudo-terminal, as a user's is (its key
    watch is then a tty's), and x is typed once the transfer has ended."""
    # The peer's progress lines go where the lrzsz pair's go (nowhere), not
    # through kiv's copy of a pipe: program's standard error.
    line = "exec " + " ".join(xp.counted(tmp, relay_words(relay, peer_words), "peer.cpu")) + " 2>/dev/null"
    if os.path.exists(os.path.join(tmp, "peer.cpu")):
        os.remove(os.path.join(tmp, "peer.cpu"))
    words = [kiv, "--line=pipe:" + line, "--console=h19", "--clock=1"] + kiv_words
    t0 = time.monotonic()
    if keyboard:
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(tmp)
            os.execv(kiv, words)
        shown, typed, ok = b"", False, False
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown = (shown + chunk)[-4096:]
            if not typed and b"File transfer(s)" in shown:
                typed = True
                ok = b"File transfer(s) successful" in shown
                os.write(fd, b"x\r")
        _, _, usage = os.wait4(pid, 0)
        os.close(fd)
    else:
        with open(os.path.join(tmp, "kiv.log"), "wb") as log:
            p = subprocess.Popen(words, cwd=tmp, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            _, _, usage = os.wait4(p.pid, 0)
            p.returncode = 0
        with open(os.path.join(tmp, "kiv.log"), "rb") as f:
            ok = b"File transfer(s) successful" in f.read()
    elapsed = time.monotonic() - t0
    reap_all()
    # No figure: kiv ended the helper before the peer ended, so neither
    # the peer nor the helper's wait is in kiv's own figure.
    peer, helper = xp.read_counted(tmp, "peer.cpu") if os.path.exists(os.path.join(tmp, "peer.cpu")) else (0, 0)
    own = usage.ru_utime + usage.ru_stime - peer - helper
    return (ok, elapsed, own, None) if receiving else (ok, elapsed, None, own)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", default=os.path.join(HERE, "..", "build", "kiv"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["direct", "relay"])
    ap.add_argument("--blocks", type=int, choices=[1024, 128])
    ap.add_argument("--keyboard", action="store_true",
                    help="kiv's console on a pseudo-terminal, as a user's is (ombrel's benchmark does so)")
    args = ap.parse_args()
    kiv = os.path.abspath(args.kiv)
    xp.find_helper(kiv)
    for tool in ("sx", "rx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found: apt-get install lrzsz")
    if not os.access(kiv, os.X_OK):
        sys.exit(f"no kiv at {kiv}: give --kiv PATH")
    set_subreaper()
    links = [("direct", 4 * 1024 * 1024, False), ("relay", 64 * 1024, True)]
    for link, size, relay in links:
        if args.only and args.only != link:
            continue
        for blocks in (1024, 128):
            if args.blocks and args.blocks != blocks:
                continue
            k = ["-k"] if blocks == 1024 else []
            kk = "k" if blocks == 1024 else ""
            tmp = tempfile.mkdtemp(prefix="kivbench.")
            with open(os.path.join(tmp, "in.bin"), "wb") as f:
                f.write(os.urandom(size))
            print(f"{link} link, {size} bytes, {blocks}-byte blocks, CRC, median of {args.runs} rounds"
                  f" (ratios: the median of each round's):")
            pair, recv, send = xp.measure_rounds(args.runs, tmp, [
                lambda: xp.run_lrzsz_sides(tmp, ["sx", "-q"] + k + ["in.bin"], ["rx", "-q", "-c", "out.bin"], relay),
                lambda: run_kiv(tmp, kiv, ["sx", "-q"] + k + ["in.bin"], ["rc" + kk, "out.bin"], relay, True,
                                args.keyboard),
                lambda: run_kiv(tmp, kiv, ["rx", "-q", "-c", "out.bin"], ["s" + kk, "in.bin"], relay, False,
                                args.keyboard)],
                blocks)
            blocks_n = size // blocks
            xp.print_pairs(size, relay, pair, [(f"sx -> kiv rc{kk}", recv, 1), (f"kiv s{kk} -> rx -c", send, 2)],
                        lambda own: f"{own / blocks_n * 1e6:5.1f} us a block")
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
