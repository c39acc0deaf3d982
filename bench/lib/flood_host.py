#!/usr/bin/env python3
"""The flood host of the benchmarks and of the terminal tests.

flood_host.py make DIR MB
    writes DIR/flood.txt: MB MiB of numbered lines and a last line
    END-OF-FLOOD
flood_host.py send [options]
    run in the directory of flood.txt: sends it on its line, then keeps
    reading what comes (a host's line takes what the terminal sends).
    --rate R      at most R bytes a second, in 256-byte writes; a stop
                  (XOFF) restarts the pace, as a line does not catch up
    --ignore-xoff sends on through XOFF (else holds until XON)
    --go          starts only after a 'g' arrives
    --answer      after the text waits for a 'Q' and answers GOT-Q
    --no-read     never reads its input (XOFF included)
    --seconds S   sends the text again and again for S seconds
    --listen      the line is the first connection to a socket on
                  127.0.0.1 (its port is written to the file "port"),
                  else standard input and output
    --cooked      leaves a terminal line's modes as they are (else raw)
    --log FILE    writes "XOFF at N T" and "XON at N T" (bytes sent, and
                  seconds since the start) and DONE at the end
The benchmarks also import own_cpu and make from here."""
import os
import select
import socket
import sys
import time
import tty

XOFF, XON = 0x13, 0x11


def make(d, mb):
    line = b'%08d the quick brown fox jumps over the lazy dog 0123456789\n'
    with open(os.path.join(d, 'flood.txt'), 'wb') as f:
        n, i = 0, 0
        while n < mb * 1024 * 1024:
            s = line % i
            f.write(s)
            n += len(s)
            i += 1
        f.write(b'END-OF-FLOOD\n')


def own_cpu(pid):
    """The process's own time on a processor (not its children's): the
    scheduler's count in nanoseconds where there is one, else clock ticks."""
    try:
        return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def listen():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
    srv.listen(1)
    with open('port.tmp', 'w') as f:
        f.write(str(srv.getsockname()[1]))
    os.rename('port.tmp', 'port')
    conn, _ = srv.accept()
    return conn


def send(args):
    def option(name, default):
        return float(args[args.index(name) + 1]) if name in args else default
    rate = option('--rate', 0.0)
    seconds = option('--seconds', 0.0)
    obey = '--ignore-xoff' not in args
    reads = '--no-read' not in args
    log = open(args[args.index('--log') + 1], 'w') if '--log' in args else None
    conn = None
    if '--listen' in args:
        conn = listen()
        fin = fout = conn.fileno()
    else:
        fin, fout = 0, 1
        if '--cooked' not in args and os.isatty(0):
            tty.setraw(0)
    data = open('flood.txt', 'rb').read()
    t0 = time.monotonic()
    got = b''
    if '--go' in args:
        while b'g' not in got:
            got += os.read(fin, 256)
        got = b''
    at, total, stopped = 0, 0, False

    def flow(chunk, stopped):
        """Acts on (and logs) XOFF and XON; whether the host is stopped."""
        nonlocal start, sent
        for c in chunk:
            if c == XOFF:
                stopped = True
            elif c == XON:
                if stopped:
                    start, sent = time.monotonic(), 0
                stopped = False
            else:
                continue
            if log:
                log.write('%s at %d %.6f\n' % ('XOFF' if c == XOFF else 'XON', total, time.monotonic() - t0))
        return stopped

    start, sent = time.monotonic(), 0
    until = t0 + seconds
    answer = '--answer' in args

    def sending():
        return at < len(data) or (seconds and time.monotonic() < until)

    while sending() or (answer and b'Q' not in got):
        if at >= len(data) and sending():
            at = 0
        held = obey and stopped
        writing, wait = sending() and not held, None
        if rate and writing:
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                writing, wait = False, ahead
        if seconds:
            left = max(0.0, until - time.monotonic())
            wait = left if wait is None else min(wait, left)
        r, w, _ = select.select([fin] if reads else [], [fout] if writing else [], [], wait)
        if r:
            chunk = os.read(fin, 4096)
            if not chunk:
                break
            if not sending():
                got += chunk
            stopped = flow(chunk, stopped)
            continue
        if not w:
            continue
        n = os.write(fout, data[at:at + (256 if rate else 65536)])
        at += n
        total += n
        sent += n
    if answer:
        os.write(fout, b'GOT-Q\n')
    if not reads:
        # What was sent while nothing was read: taken now, until it stops.
        while select.select([fin], [], [], 1.0)[0]:
            chunk = os.read(fin, 65536)
            if not chunk:
                break
            flow(chunk, stopped)
        if log:
            log.write('DONE\n')
        return
    if log:
        log.write('DONE\n')
        log.close()
    # Closing with unread input would reset a connection and drop what the
    # terminal has not read yet: read until it goes.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if select.select([fin], [], [], max(0.0, end - time.monotonic()))[0] and not os.read(fin, 4096):
            break


if __name__ == '__main__':
    a = sys.argv[1:]
    if a and a[0] == 'make':
        make(a[1], float(a[2]))
    elif a and a[0] == 'send':
        send(a[1:])
    else:
        sys.exit(__doc__)
