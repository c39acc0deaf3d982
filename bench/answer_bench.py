#!/usr/bin/env python3
"""The answering modem's figures, run on demand, at the normal clock.

1. The time from a caller's connect to CONNECT on the answering kiv's
   screen, with ATS0=1 (median of --calls calls).
2. A 4 MiB random file by XMODEM-1K between two kivs, one dialling the
   other's answering modem on 127.0.0.1 (sk -> rck), beside the same file
   between two lrzsz programs joined by socat (sx -k -> rx -c), in
   interleaved rounds (--runs); bytes per second, medians.

  bench/answer_bench.py [--kiv build/kiv] [--runs N] [--calls N] [--size BYTES]
"""
import argparse
import os
import pty
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = b"\x1d"


class Session:
    """A program under a pseudo-terminal; its output gathered by a thread."""

    def __init__(self, argv, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execv(argv[0], argv)
        self.out = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.out += data

    def type(self, data):
        os.write(self.fd, data)

    def clear(self):
        with self.lock:
            self.out.clear()

    def wait_for(self, text, timeout=60.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if text in self.out:
                    return True
            time.sleep(0.0005)
        raise RuntimeError("no %r in %r" % (text, bytes(self.out[-400:])))

    def close(self):
        try:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def kiv_terminal(kiv, cwd, *options):
    s = Session([kiv, "--console=h19", *options, "t"], cwd)
    s.wait_for(b"Term Function", 10)
    s.type(b"AT\r")
    s.wait_for(b"OK", 10)
    return s


def connect_times(kiv, tmp, calls):
    port = free_port()
    s = kiv_terminal(kiv, tmp, "--listen=%d" % port)
    s.clear()
    s.type(b"ATS0=1\r")
    s.wait_for(b"OK")
    times = []
    for _ in range(calls):
        s.clear()
        start = time.monotonic()
        c = socket.create_connection(("127.0.0.1", port))
        s.wait_for(b"CONNECT")
        times.append(time.monotonic() - start)
        c.close()
        s.wait_for(b"NO CARRIER")
    s.close()
    return times


def kiv_pair(kiv, tmp, data_name):
    """Seconds of sk -> rck through the answering modem."""
    a_dir, b_dir = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    for d in (a_dir, b_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    shutil.copy(os.path.join(tmp, data_name), os.path.join(b_dir, "in.bin"))
    port = free_port()
    a = kiv_terminal(kiv, a_dir, "--listen=%d" % port)
    b = kiv_terminal(kiv, b_dir)
    try:
        a.type(b"ATS0=1\r")
        a.wait_for(b"OK")
        b.clear()
        b.type(b"ATDT 127.0.0.1:%d\r" % port)
        b.wait_for(b"CONNECT")
        a.wait_for(b"CONNECT")
        for s in (a, b):
            s.type(PREFIX + b"l")
            s.wait_for(b">>>a:")
            s.clear()
        a.type(b"rck out.bin\r")
        start = time.monotonic()
        b.type(b"sk in.bin\r")
        a.wait_for(b"File transfer(s) successful", 600)
        seconds = time.monotonic() - start
        b.wait_for(b"File transfer(s) successful", 60)
    finally:
        a.close()
        b.close()
    with open(os.path.join(tmp, data_name), "rb") as f:
        original = f.read()
    with open(os.path.join(a_dir, "out.bin"), "rb") as f:
        copy = f.read()
    if copy.rstrip(b"\x1a") != original.rstrip(b"\x1a"):
        raise RuntimeError("the kiv copy differs")
    return seconds


def lrzsz_pair(tmp, data_name):
    """Seconds of sx -k -> rx -c over socat on 127.0.0.1."""
    d = os.path.join(tmp, "l")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    port = free_port()
    receiver = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                 "EXEC:rx -q -c out.bin"], cwd=d, stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    start = time.monotonic()
    sender = subprocess.Popen(["socat", "TCP:127.0.0.1:%d" % port,
                               "EXEC:sx -q -k %s" % os.path.join(tmp, data_name)],
                              cwd=d, stderr=subprocess.DEVNULL)
    receiver.wait(600)
    seconds = time.monotonic() - start
    sender.wait(60)
    with open(os.path.join(tmp, data_name), "rb") as f:
        original = f.read()
    with open(os.path.join(d, "out.bin"), "rb") as f:
        if f.read().rstrip(b"\x1a") != original.rstrip(b"\x1a"):
            raise RuntimeError("the lrzsz copy differs")
    return seconds


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--kiv", default=os.path.join(here, "..", "build", "kiv"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--calls", type=int, default=20)
    p.add_argument("--size", type=int, default=4 * 1024 * 1024)
    args = p.parse_args()
    kiv = os.path.abspath(args.kiv)
    for tool in ("sx", "rx", "socat"):
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    tmp = tempfile.mkdtemp(prefix="answerbench")
    try:
        times = connect_times(kiv, tmp, args.calls)
        print("connect to CONNECT at ATS0=1: median %.2f ms, max %.2f ms (%d calls)" %
              (statistics.median(times) * 1000, max(times) * 1000, len(times)))
        with open(os.path.join(tmp, "data.bin"), "wb") as f:
            f.write(os.urandom(args.size))
        kiv_s, lrzsz_s = [], []
        for _ in range(args.runs):
            kiv_s.append(kiv_pair(kiv, tmp, "data.bin"))
            lrzsz_s.append(lrzsz_pair(tmp, "data.bin"))
        for name, s in (("kiv sk -> kiv rck through the answering modem", kiv_s),
                        ("sx -k -> rx -c over socat", lrzsz_s)):
            m = statistics.median(s)
            print("%-48s %10.0f bytes/s  (%.2f s median of %d)" % (name, args.size / m, m, len(s)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
