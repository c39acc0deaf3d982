#!/usr/bin/env python3
"""The flood benchmarks' text and host.

flood_host.py make DIR MB    writes DIR/flood.txt: MB MiB of numbered lines
                             and a last line END-OF-FLOOD
flood_host.py [--rate R] [--go] [--cooked]
                             run on a line (a pseudo-terminal, in the
                             directory of flood.txt): sends flood.txt, at R
                             bytes a second if given, holding on XOFF until
                             XON; with --go only after a 'g' arrives; with
                             --cooked it leaves its line's modes as they are
The benchmarks also import own_cpu from here."""
import os
import select
import sys
import time
import tty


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


def host(rate, go, raw=True):
    if raw:
        tty.setraw(0)
    data = open('flood.txt', 'rb').read()
    if go:
        while b'g' not in os.read(0, 256):
            pass
    at, stopped = 0, False
    start, sent = time.time(), 0
    while at < len(data):
        r, _, _ = select.select([0], [], [], 1.0 if stopped else 0)
        if r:
            for c in os.read(0, 256):
                if c == 0x13:
                    stopped = True
                elif c == 0x11:
                    stopped = False
        if stopped:
            start, sent = time.time(), 0
            continue
        if rate:
            ahead = sent / rate - (time.time() - start)
            if ahead > 0:
                time.sleep(ahead)
        n = os.write(1, data[at:at + 256])
        at += n
        sent += n
    # Keep taking what the terminal sends, as a host's line does: a program
    # that sends an XOFF for every byte it takes must not fill our input.
    end = time.time() + 60
    while time.time() < end:
        if select.select([0], [], [], max(0.0, end - time.time()))[0] and not os.read(0, 4096):
            break


if __name__ == '__main__':
    args = sys.argv[1:]
    if args and args[0] == 'make':
        make(args[1], float(args[2]))
    else:
        rate = float(args[args.index('--rate') + 1]) if '--rate' in args else 0.0
        host(rate, '--go' in args, '--cooked' not in args)
