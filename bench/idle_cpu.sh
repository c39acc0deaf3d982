#!/usr/bin/env bash
# CPU time and wake-ups of kiv while it sits idle for 10 seconds, at its
# prompt and in terminal mode on a line that stays silent (and of ombrel
# in its terminal mode), beside C-Kermit
# (at its prompt, and connected) and picocom (connected) on a silent
# pseudo-terminal line. A wake-up is a return from sleep: the voluntary
# context switches the kernel counted for the process in those 10 s.
# Usage: bench/idle_cpu.sh [build-dir] [seconds]
#   (peers: apt-get install ckermit picocom; a missing peer is left out)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
kiv=$(cd "$build" && pwd)/kiv
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$kiv" "$dir" "$seconds" <<'PY'
import os, pty, select, shutil, signal, sys, time
kiv, d, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])

def counters(pid):
    # Time on the processor in nanoseconds (finer than the stat ticks).
    cpu = int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9
    wakes = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("voluntary_ctxt_switches"):
            wakes = int(line.split()[1])
    return cpu, wakes

def measure(argv, keys=b""):
    """Runs argv under a pseudo-terminal, types keys, then counts."""
    # A silent line for the peers: the far side of a pseudo-terminal that
    # nobody writes to.
    master, slave = os.openpty()
    argv = [a.replace("@LINE@", os.ttyname(slave)) for a in argv]
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execvp(argv[0], argv)
    def drain(t):
        end = time.time() + t
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
            if r:
                try: os.read(fd, 65536)
                except OSError: return
    drain(1.5)
    if keys:
        os.write(fd, keys)
        drain(1.0)
    c0, w0 = counters(pid)
    drain(seconds)
    c1, w1 = counters(pid)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd); os.close(master); os.close(slave)
    return (c1 - c0) * 1000, w1 - w0

ombrel = os.path.join(os.path.dirname(kiv), "ombrel")
kermit = shutil.which("kermit")
picocom = shutil.which("picocom")
rows = [
    ("at the prompt", [kiv, "--line=loopback"], b"",
     [("C-Kermit prompt", [kermit, "-Y"], b"")] if kermit else []),
    ("in terminal mode", [kiv, "--line=exec:sleep 1000"], b"unix\r",
     ([("C-Kermit connect", [kermit, "-Y", "-l", "@LINE@", "-b", "115200", "-C",
                              "set carrier-watch off, connect"], b"")] if kermit else []) +
     ([("picocom", [picocom, "-q", "-b", "115200", "@LINE@"], b"")] if picocom else [])),
]
if os.access(ombrel, os.X_OK):
    rows.append(("ombrel terminal", [ombrel, "--line=exec:sleep 1000"], b"",
                 [("C-Kermit connect", [kermit, "-Y", "-l", "@LINE@", "-b", "115200", "-C",
                                        "set carrier-watch off, connect"], b"")] if kermit else []))
print(f"idle for {seconds:g} s: CPU milliseconds and wake-ups (voluntary context switches)")
for label, argv, keys, peers in rows:
    cpu, wakes = measure(argv, keys)
    who = "" if label.startswith("ombrel") else "kiv "
    print(f"  {who}{label:18s} {cpu:7.2f} ms CPU {wakes:5d} wake-ups")
    for name, pargv, pkeys in peers:
        pcpu, pwakes = measure(pargv, pkeys)
        ratio = f"{wakes / pwakes:.2f}" if pwakes else ("1.00" if wakes == 0 else "inf")
        print(f"      {name:18s} {pcpu:7.2f} ms CPU {pwakes:5d} wake-ups   wake-up ratio {(who or 'ombrel ').strip()}/peer {ratio}")
PY
