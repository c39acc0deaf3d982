#!/usr/bin/env python3
"""A serial device unplugged and plugged back in, with kiv in terminal mode
on it: the processor time kiv uses while the device is gone, and the time
from the device's return to data flowing.

socat joins two pseudo-terminals reached by links A and B; ending socat is
unplugging the device, starting it again at the same links plugging it
back in. kiv runs on A (on a pseudo-terminal of its own, as a user's);
the bench writes to B.

    bench/serial_unplug.py --kiv build/kiv [--rounds N] [--gone SECONDS]
"""
import argparse
import os
import pty
import select
import signal
import statistics
import subprocess
import tempfile
import time


def start_socat(a, b):
    p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b])
    while not (os.path.lexists(a) and os.path.lexists(b)):
        time.sleep(0.001)
    return p


def stop_socat(p):
    p.send_signal(signal.SIGTERM)
    p.wait()


class Screen:
    """kiv's output, read as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.text = b""

    def wait_for(self, marker, timeout=10.0):
        end = time.monotonic() + timeout
        while marker not in self.text:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit("timed out waiting for %r" % marker)
            if select.select([self.fd], [], [], left)[0]:
                self.text += os.read(self.fd, 65536)
        return time.monotonic()

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.fd], [], [], max(0.0, end - time.monotonic()))[0]:
                self.text += os.read(self.fd, 65536)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kiv", default="build/kiv")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gone", type=float, default=10.0, help="seconds the device stays away")
    args = parser.parse_args()
    kiv = os.path.abspath(args.kiv)
    with tempfile.TemporaryDirectory(prefix="serial-unplug.") as d:
        a, b = os.path.join(d, "A"), os.path.join(d, "B")
        socat = start_socat(a, b)
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(d)
            os.execv(kiv, [kiv, "--line=" + a, "--serial=lockdir=" + d, "--console=h19", "t"])
        screen = Screen(fd)
        screen.drain(0.5)
        gone_cpu, back_ms = [], []
        for round_number in range(args.rounds):
            stop_socat(socat)
            screen.wait_for(b"is gone; waiting")
            screen.drain(0.2)
            before = cpu_seconds(pid)
            screen.drain(args.gone)
            gone_cpu.append(cpu_seconds(pid) - before)
            socat = start_socat(a, b)
            returned = time.monotonic()
            with open(b, "wb", buffering=0) as peer:
                marker = b"ping%d." % round_number
                peer.write(marker)
                arrived = screen.wait_for(marker)
            back_ms.append((arrived - returned) * 1000)
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        stop_socat(socat)
    print("rounds: %d, device gone %.0f s each" % (args.rounds, args.gone))
    print("processor time while gone: median %.3f s (%.2f %%), max %.3f s"
          % (statistics.median(gone_cpu), 100 * statistics.median(gone_cpu) / args.gone, max(gone_cpu)))
    print("device back to data shown: median %.1f ms, max %.1f ms"
          % (statistics.median(back_ms), max(back_ms)))


if __name__ == "__main__":
    main()
