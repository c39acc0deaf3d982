#!/usr/bin/env python3
"""Terminal-mode flood through exec: and tcp: lines with a capture file.

A host writes MB megabytes of numbered lines as fast as the link takes
them (honouring XOFF/XON, or ignoring them with --ignore-xoff); kiv shows
them on a pseudo-terminal with `t cap.txt`. Printed per link: bytes per
second until the last line is on the screen, kiv's CPU seconds, kiv's peak
RSS, and whether the capture file is byte-exact; beside it, cat of the same
data through the same kind of link (a pty for exec:, a socket for tcp:).

Usage: bench/terminal_flood_links.py [--kiv build/kiv] [--mb 4] [--clock 0.01] [--ignore-xoff]
"""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

HOST = r'''
import os, select, socket, sys, tty
mode, obey = sys.argv[1], sys.argv[2] == 'obey'
data = open('flood.txt', 'rb').read()
if mode == 'tcp':
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
    srv.listen(1)
    with open('port.tmp', 'w') as f:
        f.write(str(srv.getsockname()[1]))
    os.rename('port.tmp', 'port')
    conn, _ = srv.accept()
    fin = fout = conn.fileno()
else:
    fin, fout = 0, 1
    if os.isatty(0):
        tty.setraw(0)
at, stopped = 0, False
while at < len(data):
    w = [] if obey and stopped else [fout]
    r, w, _ = select.select([fin], w, [], 5.0)
    if r:
        chunk = os.read(fin, 4096)
        if not chunk:
            break
        for c in chunk:
            if c == 0x13:
                stopped = True
            elif c == 0x11:
                stopped = False
    if w:
        at += os.write(fout, data[at:at + 65536])
# Closing with unread input would reset the connection and drop what kiv
# has not read yet: read until kiv goes.
while select.select([fin], [], [], 60.0)[0] and os.read(fin, 4096):
    pass
'''


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def wait_port(d):
    for _ in range(500):
        if os.path.exists(d + "/port"):
            return open(d + "/port").read()
        time.sleep(0.01)
    sys.exit("host did not listen")


def run(d, argv, size, keys_after=None):
    """Runs argv on a pty until END-OF-FLOOD is shown; returns (s, cpu, rss, pid, fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(argv[0], argv)
    start = time.time()
    tail = b""
    while True:
        r, _, _ = select.select([fd], [], [], 60)
        if not r:
            print("  stalled")
            break
        try:
            b = os.read(fd, 65536)
        except OSError:
            break
        tail = (tail + b)[-64:]
        if b"END-OF-FLOOD" in tail:
            break
    took = time.time() - start
    cpu, rss = cpu_seconds(pid), peak_rss_mb(pid)
    return took, cpu, rss, pid, fd


def finish_kiv(pid, fd):
    os.write(fd, b"\x1dl")
    time.sleep(0.3)
    os.write(fd, b"close\rx\r")
    end = time.time() + 10
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                os.read(fd, 65536)
            except OSError:
                break
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", default="build/kiv")
    ap.add_argument("--mb", type=int, default=4)
    ap.add_argument("--clock", default="0.01")
    ap.add_argument("--ignore-xoff", action="store_true")
    a = ap.parse_args()
    kiv = os.path.abspath(a.kiv)
    obey = "ignore" if a.ignore_xoff else "obey"
    with tempfile.TemporaryDirectory() as d:
        line = b"%08d the quick brown fox jumps over the lazy dog 0123456789\n"
        data = bytearray()
        i = 0
        while len(data) < a.mb * 1024 * 1024:
            data += line % i
            i += 1
        data += b"END-OF-FLOOD\n"
        open(d + "/flood.txt", "wb").write(data)
        open(d + "/host.py", "w").write(HOST)
        expect = bytes(data).replace(b"\n", b"\r\n") + b"\x1a"
        size = len(data)
        print(f"{size / 1e6:.1f} MB, host {obey}s XOFF, --clock={a.clock}")
        for link in ("exec", "tcp"):
            for who in ("cat", "kiv"):
                host = None
                if link == "tcp":
                    if os.path.exists(d + "/port"):
                        os.unlink(d + "/port")
                    host = subprocess.Popen([sys.executable, "host.py", "tcp", obey], cwd=d)
                    port = wait_port(d)
                if who == "cat":
                    argv = ["/bin/cat", "flood.txt"] if link == "exec" else \
                        ["/usr/bin/socat", "-u", f"TCP:127.0.0.1:{port}", "STDOUT"]
                else:
                    spec = f"--line=exec:{sys.executable} host.py stdio {obey}" if link == "exec" else \
                        f"--line=tcp:127.0.0.1:{port}"
                    argv = [kiv, "--console=h19", spec, f"--clock={a.clock}", "t", "cap.txt"]
                if os.path.exists(d + "/cap.txt"):
                    os.unlink(d + "/cap.txt")
                took, cpu, rss, pid, fd = run(d, argv, size)
                if who == "kiv":
                    finish_kiv(pid, fd)
                    got = open(d + "/cap.txt", "rb").read()
                    exact = "capture byte-exact" if got == expect else f"capture DIFFERS ({len(got)} bytes)"
                else:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    os.waitpid(pid, 0)
                    exact = ""
                os.close(fd)
                if host:
                    host.kill()
                    host.wait()
                print(f"  {link:4} {who:3}: {size / took:12,.0f} bytes/s  {cpu:5.2f} s CPU  "
                      f"peak RSS {rss:5.1f} MB  {exact}")


if __name__ == "__main__":
    main()
