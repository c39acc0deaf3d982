"""The lrzsz pair and the rounds of the XMODEM benchmarks: sx and rx on a
socket pair of their own (rx behind the relay on the relay link), each
peer under bench_child_cpu (built beside the programs), which reports its
processor time so that it can be taken out of a program that waits for it."""
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay import RATE, relay_words  # noqa: E402
from rounds import median_ratio, reap_all  # noqa: E402

HELPER = None  # bench_child_cpu; set by the benchmark


def find_helper(program):
    """bench_child_cpu beside the program, or the run ends with how to build it."""
    global HELPER
    HELPER = os.path.join(os.path.dirname(program), "bench_child_cpu")
    if not os.access(HELPER, os.X_OK):
        sys.exit(f"no {HELPER}: cmake --build {os.path.dirname(program)} --target bench_child_cpu")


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
