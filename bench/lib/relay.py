#!/usr/bin/env python3
"""The benchmarks' relay: a line limited to 115200 bit/s (11,520 bytes/s)
each way with 5 ms each way, between standard input/output and a child.

  relay.py [--pty] -- COMMAND...

The child gets a socket pair, or with --pty a pseudo-terminal of its own
(raw), as its standard input and output. relay_words() makes the command
line that runs words behind the relay."""
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

RATE = 11520.0   # bytes per second, each direction
DELAY = 0.005    # seconds, each way


def relay_words(relay, words, on_pty=False):
    """words, behind the relay when relay is set."""
    if not relay:
        return words
    return [sys.executable, os.path.abspath(__file__)] + (["--pty"] if on_pty else []) + ["--"] + words


def start_child(argv, on_pty):
    """The child's pid (or Popen) and our end of its line."""
    if on_pty:
        try:
            tty.setraw(0)
        except termios.error:
            pass
        pid, fd = pty.fork()
        if pid == 0:
            tty.setraw(0)
            os.execvp(argv[0], argv)
        return pid, fd, None
    mine, theirs = socket.socketpair()
    child = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    return child.pid, os.dup(mine.fileno()), child


def relay_main(argv, on_pty):
    pid, b, child = start_child(argv, on_pty)
    a = 0
    out_fd = {a: b, b: 1}    # bytes read from fd go to out_fd[fd]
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
                # The line ended: what is on its way still arrives in time.
                open_fds.clear()
                break
            # Each byte leaves the wire 1/RATE after the previous one and
            # arrives DELAY later; delivered in small slices.
            for i in range(0, len(data), 64):
                part = data[i:i + 64]
                start = max(now, busy_until[fd])
                busy_until[fd] = start + len(part) / RATE
                queues[fd].append((busy_until[fd] + DELAY, part))
    if child:
        child.wait()
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)


if __name__ == "__main__":
    args = sys.argv[1:]
    on_pty = bool(args) and args[0] == "--pty"
    if on_pty:
        args = args[1:]
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        sys.exit(__doc__)
    relay_main(args, on_pty)
