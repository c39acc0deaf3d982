#!/usr/bin/env python3
"""ZMODEM time and processor use of a program against lrzsz, run on demand.

Rows, run in turn in each of --runs rounds (medians; a ratio is the median
of the rounds' ratios, so that the machine's drift cancels):
  sz -> rz (lrzsz), sz -> PROGRAM receiving, PROGRAM sending -> rz.
Links: a relay that limits each direction to 115200 bit/s (11,520 bytes/s)
and adds 5 ms each way, 256 KiB (wall time beside the lrzsz pair's and the
wire time); then direct, 4 MiB on a socket pair and on a pseudo-terminal
(processor seconds of each side by itself beside sz's and rz's). Each peer
runs under bench_child_cpu (built beside the program), so that its time can
be taken out of the program's, which waits for it.

The program is a parameter: --program NAME=PATH, NAME one of PROGRAMS
below (each knows how to make its program receive and send), as often as
wanted.

  bench/zmodem_bench.py [--program kiv=build/kiv] [--runs N] [--only relay|direct]
"""
import argparse
import os
import pty
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import xmodem_pair as xp  # noqa: E402
from relay import RATE, relay_words  # noqa: E402
from rounds import median_ratio, reap_all, set_subreaper  # noqa: E402


def kiv_run(path, tmp, line, receiving):
    """kiv with the peer on its line (KIND:COMMAND); (ok, wall seconds,
    rusage of kiv and what it waited for)."""
    words = [path, "--line=" + line, "--console=h19", "--clock=1"] + (["rz"] if receiving else ["sz", "in.bin"])
    t0 = time.monotonic()
    with open(os.path.join(tmp, "prog.log"), "wb") as log:
        p = subprocess.Popen(words, cwd=tmp, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        _, _, usage = os.wait4(p.pid, 0)
        p.returncode = 0
    elapsed = time.monotonic() - t0
    with open(os.path.join(tmp, "prog.log"), "rb") as f:
        ok = b"File transfer(s) successful" in f.read()
    return ok, elapsed, usage


# How each program is made to receive and send: run(path, tmp, line,
# receiving) with line "pipe:COMMAND" (a socket pair) or "exec:COMMAND"
# (a pseudo-terminal) -> (ok, seconds, rusage).
PROGRAMS = {"kiv": kiv_run}


def run_program(name, path, tmp, peer_dir, peer_words, kind, relay, receiving):
    """The program in tmp with the peer in peer_dir (behind the relay if
    asked) on a line of kind pipe or exec. Returns ok, time, the program's
    own seconds."""
    line = (f"cd {shlex.quote(peer_dir)} && exec " + shlex.join(xp.counted(tmp, relay_words(relay, peer_words), "peer.cpu"))
            + " 2>/dev/null")
    counted = os.path.join(tmp, "peer.cpu")
    if os.path.exists(counted):
        os.remove(counted)
    ok, elapsed, usage = PROGRAMS[name](path, tmp, kind + ":" + line, receiving)
    reap_all()
    peer, helper = xp.read_counted(tmp, "peer.cpu") if os.path.exists(counted) else (0, 0)
    return ok, elapsed, usage.ru_utime + usage.ru_stime - peer - helper


def run_pair_pty(tmp, sz_words, rz_words):
    """sz on a pseudo-terminal's master side, rz on its slave (raw): the
    link the programs have on exec:. Returns ok, time, rz's and sz's seconds."""
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        tty.setraw(0)
        os.chdir(tmp)
        os.execv(xp.HELPER, xp.counted(tmp, rz_words, "rx.cpu"))
    sz = subprocess.Popen(xp.counted(tmp, sz_words, "sx.cpu"), cwd=tmp, stdin=fd, stdout=fd,
                          stderr=subprocess.DEVNULL)
    ok = sz.wait() == 0
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    ok = ok and status == 0
    elapsed = time.monotonic() - t0
    reap_all()
    return ok, elapsed, xp.read_counted(tmp, "rx.cpu")[0], xp.read_counted(tmp, "sx.cpu")[0]


def rounds(runs, tmp, fns):
    """Each of fns (returning ok, time, receiver and sender seconds or
    None) once a round, in turn; the copy checked byte for byte each time.
    Per fn: times, receiver seconds, sender seconds, one a round."""
    with open(os.path.join(tmp, "src", "in.bin"), "rb") as f:
        original = f.read()
    results = [([], [], []) for _ in fns]
    for _ in range(runs):
        for fn, figures in zip(fns, results):
            out = os.path.join(tmp, "dst", "in.bin")
            if os.path.exists(out):
                os.remove(out)
            ok, *values = fn()
            good = os.path.exists(out) and open(out, "rb").read() == original
            if not (ok and good):
                print(f"  FAILED (ok={ok}, content={'good' if good else 'bad'})")
            for column, value in zip(figures, values):
                column.append(value)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", action="append", metavar="NAME=PATH",
                    help=f"a program to measure, NAME one of {', '.join(PROGRAMS)} (default kiv=build/kiv)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["relay", "direct"])
    args = ap.parse_args()
    programs = []
    for spec in args.program or ["kiv=" + os.path.join(HERE, "..", "build", "kiv")]:
        name, _, path = spec.partition("=")
        if name not in PROGRAMS or not os.access(path, os.X_OK):
            sys.exit(f"--program {spec}: want NAME=PATH, NAME one of {', '.join(PROGRAMS)}, PATH executable")
        programs.append((name, os.path.abspath(path)))
    xp.find_helper(programs[0][1])
    for tool in ("sz", "rz"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found: apt-get install lrzsz")
    set_subreaper()
    sz = ["sz", "-q", "in.bin"]
    rz = ["rz", "-q"]
    links = [("relay", 256 * 1024, "pipe", True), ("direct", 4 * 1024 * 1024, "pipe", False),
             ("direct", 4 * 1024 * 1024, "exec", False)]
    for link, size, kind, relay in links:
        if args.only and args.only != link:
            continue
        tmp = tempfile.mkdtemp(prefix="zmbench.")
        src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
        os.makedirs(src)
        os.makedirs(dst)
        with open(os.path.join(src, "in.bin"), "wb") as f:
            f.write(os.urandom(size))
        on = "socket pair" if kind == "pipe" else "pseudo-terminal"
        print(f"{link} link ({on}{', 115200 bit/s, 5 ms each way' if relay else ''}), {size} bytes,"
              f" median of {args.runs} rounds (ratios: the median of each round's):")
        if kind == "pipe":
            pair = lambda: xp.run_lrzsz_sides(src, ["sz", "-q", "in.bin"], ["sh", "-c", "cd ../dst && exec rz -q"],
                                              relay)
        else:
            pair = lambda: run_pair_pty(src, ["sz", "-q", "in.bin"], ["sh", "-c", "cd ../dst && exec rz -q"])
        fns = [pair]
        rows = []
        for name, path in programs:
            fns.append(lambda n=name, p=path: (lambda r: (r[0], r[1], r[2], None))(
                run_program(n, p, dst, src, sz, kind, relay, True)))
            fns.append(lambda n=name, p=path: (lambda r: (r[0], r[1], None, r[2]))(
                run_program(n, p, src, dst, rz, kind, relay, False)))
            rows += [(f"sz -> {name} rz", 1), (f"{name} sz -> rz", 2)]
        results = rounds(args.runs, tmp, fns)
        wire = size / RATE
        base = results[0]
        base_t = statistics.median(base[0])
        extra = f"  wire {wire:.2f} s, {base_t / wire - 1:+.1%} over" if relay else ""
        print(f"  {'sz -> rz (lrzsz)':16s} {base_t:8.3f} s  cpu rz {statistics.median(base[1]):6.3f} s,"
              f" sz {statistics.median(base[2]):6.3f} s{extra}")
        for (row, side), figures in zip(rows, results[1:]):
            t = statistics.median(figures[0])
            own = statistics.median(figures[side])
            theirs = "rz" if side == 1 else "sz"
            line = (f"  {row:16s} {t:8.3f} s  time ratio {median_ratio(figures[0], base[0]):.3f}"
                    f"  cpu {own:6.3f} s beside {theirs} {statistics.median(base[side]):6.3f} s"
                    f" ratio {median_ratio(figures[side], base[side]):.2f}")
            if relay:
                line += f"  wire ratio {t / wire:.3f}"
            print(line)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
