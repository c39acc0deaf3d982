#!/usr/bin/env python3
"""Terminal-mode flood with capture on, through exec: and tcp: lines, from
a host that ignores XOFF and writes as fast as it can; beside cat of the
same data through the same kind of link. Prints bytes per second, CPU
seconds (program and children) and peak RSS.
Usage: bench/line_flood.py [--kiv build/kiv] [--mb 4]"""
import argparse, os, pty, select, signal, socket, sys, tempfile, threading, time

ap = argparse.ArgumentParser()
ap.add_argument('--kiv', default='build/kiv')
ap.add_argument('--mb', type=int, default=4)
args = ap.parse_args()
kiv = os.path.abspath(args.kiv)
d = tempfile.mkdtemp()
line = b'%08d the quick brown fox jumps over the lazy dog 0123456789\r\n'
data = bytearray()
i = 0
while len(data) < args.mb * 1024 * 1024:
    data += line % i
    i += 1
data += b'END-OF-FLOOD\r\n'
open(os.path.join(d, 'flood.txt'), 'wb').write(data)


def stats(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])) / os.sysconf("SC_CLK_TCK")
    hwm = 0
    for l in open(f"/proc/{pid}/status"):
        if l.startswith('VmHWM:'):
            hwm = int(l.split()[1]) // 1024
    return cpu, hwm


def serve_tcp():
    l = socket.socket()
    l.bind(('127.0.0.1', 0))
    l.listen(1)

    def run():
        c, _ = l.accept()
        try:
            c.sendall(data)
            time.sleep(60)
        except OSError:
            pass
    threading.Thread(target=run, daemon=True).start()
    return l.getsockname()[1]


def run(label, argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(argv[0], argv)
    t0 = time.time()
    tail = b''
    cpu = hwm = 0
    while True:
        r, _, _ = select.select([fd], [], [], 30)
        if not r:
            print(f"{label}: stalled")
            break
        try:
            b = os.read(fd, 65536)
        except OSError:
            break
        tail = (tail + b)[-64:]
        try:
            cpu, hwm = stats(pid)
        except OSError:
            pass
        if b'END-OF-FLOOD' in tail or b'OVERRUN' in tail:
            break
    t1 = time.time()
    note = ' (OVERRUN)' if b'OVERRUN' in tail else ''
    print(f"{label}: {len(data) / (t1 - t0) / 1e6:6.2f} MB/s, {cpu:5.2f} s CPU, peak RSS {hwm} MB{note}")
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


print(f"{len(data)} bytes")
run("exec: cat on a pty          ", ["/bin/cat", "flood.txt"])
run("exec: kiv t exec.log        ", [kiv, "--console=h19", "--line=exec:cat flood.txt; sleep 60", "t", "exec.log"])
port = serve_tcp()
run("tcp:  socat to the terminal ", ["/usr/bin/socat", "-u", f"TCP:127.0.0.1:{port}", "STDOUT"])
port = serve_tcp()
run("tcp:  kiv t tcp.log         ", [kiv, "--console=h19", f"--line=tcp:127.0.0.1:{port}", "t", "tcp.log"])
