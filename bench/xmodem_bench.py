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
import ctypes
import os
import pty
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = None  # bench_child_cpu, beside kiv
RATE = 11520.0   # bytes per second, each direction
DELAY = 0.005    # seconds, each way


def relay_main(argv):
    """Relay between standard input/output and a child on a socket pair."""
    a = 0
    mine, theirs = socket.socketpair()
    child = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL, shell=False)
    theirs.close()
    b = mine.fileno()
    out_fd = {a: b, b: 1}   # bytes read from fd go to out_fd[fd]
    queues = {a: [], b: []}  # (deliver_at, bytes) per source
    busy_until = {a: 0.0, b: 0.0}
    open_fds = {a, b}
    while open_fds or any(queues.values()):
        now = time.monotonic()
        wait = 0.2
        for fd, q in queues.items():
            while q and q[0][0] <= now:
                data = q.pop(0)[1]
                while data:
                    data = data[os.write(out_fd[fd], data):]
            if q:
                wait = min(wait, max(0.0, q[0][0] - now))
        if not open_fds and not any(queues.values()):
            break
        r, _, _ = select.select(list(open_fds), [], [], wait)
        now = time.monotonic()
        for fd in r:
            data = os.read(fd, 4096)
            if not data:
                open_fds.discard(fd)
                if fd == b:
                    open_fds.discard(a)
                continue
            # Each byte leaves the wire 1/RATE after the previous one and
            # arrives DELAY later; deliver in small slices.
            for i in range(0, len(data), 64):
                part = data[i:i + 64]
                start = max(now, busy_until[fd])
                busy_until[fd] = start + len(part) / RATE
                queues[fd].append((busy_until[fd] + DELAY, part))
        if child.poll() is not None and b not in open_fds and not queues[b]:
            break
    child.wait()


def set_subreaper():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except OSError:
        pass


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            return


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def relay_words(relay, words):
    if not relay:
        return words
    return [sys.executable, os.path.abspath(__file__), "--relay", "--"] + words


def counted(tmp, words, name):
    """words run under bench_child_cpu, which writes tmp/name."""
    return [HELPER, os.path.join(tmp, name)] + words


def read_counted(tmp, name):
    """(the command's seconds, the helper's own seconds)."""
    with open(os.path.join(tmp, name)) as f:
        a, b = f.read().split()
    return float(a), float(b)


def run_lrzsz_sides(tmp, sx_words, rx_words, relay):
    """sx and rx on a socket pair of our own (rx through the relay if asked).
    Returns ok, time, the receiver's and the sender's own seconds."""
    s1, s2 = socket.socketpair()
    t0 = time.monotonic()
    sx = subprocess.Popen(counted(tmp, sx_words, "sx.cpu"), cwd=tmp, stdin=s1, stdout=s1,
                          stderr=subprocess.DEVNULL)
    rx_cmd = relay_words(relay, counted(tmp, rx_words, "rx.cpu"))
    rx = subprocess.Popen(rx_cmd, cwd=tmp, stdin=s2, stdout=s2, stderr=subprocess.DEVNULL)
    s1.close()
    s2.close()
    ok = sx.wait() == 0
    ok = rx.wait() == 0 and ok
    elapsed = time.monotonic() - t0
    reap_all()
    return ok, elapsed, read_counted(tmp, "rx.cpu")[0], read_counted(tmp, "sx.cpu")[0]


def run_kiv(tmp, kiv, peer_words, kiv_words, relay, receiving, keyboard=False):
    """kiv with the peer on its pipe: line. Returns ok, time and kiv's own
    seconds in the place of the side it plays (receiver, sender). With
    keyboard, kiv's console is a pseudo-terminal, as a user's is (its key
    watch is then a tty's), and x is typed once the transfer has ended."""
    # The peer's progress lines go where the lrzsz pair's go (nowhere), not
    # through kiv's copy of a pipe: program's standard error.
    line = "exec " + " ".join(counted(tmp, relay_words(relay, peer_words), "peer.cpu")) + " 2>/dev/null"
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
    peer, helper = read_counted(tmp, "peer.cpu") if os.path.exists(os.path.join(tmp, "peer.cpu")) else (0, 0)
    own = usage.ru_utime + usage.ru_stime - peer - helper
    return (ok, elapsed, own, None) if receiving else (ok, elapsed, None, own)


def same_but_padding(original, copy, block=1024):
    return copy[:len(original)] == original and set(copy[len(original):]) <= {0x1A} and \
        len(copy) - len(original) < block


def measure_rounds(runs, tmp, fns, block=1024):
    """Runs each of fns (returning ok, time and the receiver's and the
    sender's own seconds, None for a side not measured) once a round, in
    turn, so that the machine's drift falls on all of them alike. Per fn:
    its times, receiver seconds and sender seconds, one a round."""
    with open(os.path.join(tmp, "in.bin"), "rb") as f:
        original = f.read()
    results = [([], [], []) for _ in fns]
    for _ in range(runs):
        for fn, figures in zip(fns, results):
            out = os.path.join(tmp, "out.bin")
            if os.path.exists(out):
                os.remove(out)
            ok, *values = fn()
            with open(out, "rb") as f:
                good = same_but_padding(original, f.read(), block)
            if not (ok and good):
                print(f"  FAILED (ok={ok}, content={'good' if good else 'bad'})")
            for column, value in zip(figures, values):
                column.append(value)
    return results


def median_ratio(ours, theirs):
    """The median of the rounds' ratios, each ours against theirs of the same round."""
    return statistics.median(a / b for a, b in zip(ours, theirs) if b)


def print_pairs(size, relay, pair, sides, per):
    """Prints the lrzsz pair's row and one row a side, each (name, figures
    of measure_rounds, 1 receiving or 2 sending); per(seconds) says what
    the program's processor time comes to per unit of work."""
    def wire(t):
        return f"  wire {size / RATE:.2f} s, {t / (size / RATE) - 1:+.1%} over" if relay else ""

    base_t = statistics.median(pair[0])
    print(f"  {'sx -> rx -c (lrzsz)':22s} {size / base_t:10.0f} B/s  {base_t:7.3f} s"
          f"  cpu rx {statistics.median(pair[1]):6.3f} s, sx {statistics.median(pair[2]):6.3f} s{wire(base_t)}")
    for name, figures, side in sides:
        t, own = statistics.median(figures[0]), statistics.median(figures[side])
        print(f"  {name:22s} {size / t:10.0f} B/s  {t:7.3f} s  time ratio {median_ratio(figures[0], pair[0]):.2f}"
              f"  cpu {own:6.3f} s ({per(own)})  {'rx' if side == 1 else 'sx'} {statistics.median(pair[side]):6.3f} s"
              f"  ratio {median_ratio(figures[side], pair[side]):.2f}{wire(t)}")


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
    global HELPER
    HELPER = os.path.join(os.path.dirname(kiv), "bench_child_cpu")
    if not os.access(HELPER, os.X_OK):
        sys.exit(f"no {HELPER}: cmake --build {os.path.dirname(kiv)} --target bench_child_cpu")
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
            pair, recv, send = measure_rounds(args.runs, tmp, [
                lambda: run_lrzsz_sides(tmp, ["sx", "-q"] + k + ["in.bin"], ["rx", "-q", "-c", "out.bin"], relay),
                lambda: run_kiv(tmp, kiv, ["sx", "-q"] + k + ["in.bin"], ["rc" + kk, "out.bin"], relay, True,
                                args.keyboard),
                lambda: run_kiv(tmp, kiv, ["rx", "-q", "-c", "out.bin"], ["s" + kk, "in.bin"], relay, False,
                                args.keyboard)],
                blocks)
            blocks_n = size // blocks
            print_pairs(size, relay, pair, [(f"sx -> kiv rc{kk}", recv, 1), (f"kiv s{kk} -> rx -c", send, 2)],
                        lambda own: f"{own / blocks_n * 1e6:5.1f} us a block")
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--relay":
        relay_main(sys.argv[3:] if sys.argv[2] == "--" else sys.argv[2:])
    else:
        main()
