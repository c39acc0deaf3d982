#!/usr/bin/env bash
# Terminal-mode throughput: a 16 MB flood from an exec line shown on the
# console (a pseudo-terminal), with and without a capture file, beside cat
# of the same data through the same kind of pseudo-terminal. The host
# honours XOFF and XON and sends at RATE bytes/s.
# Each XOFF cycle waits pause_limit idle passes, so CLOCK scales that pause.
# Usage: bench/terminal_flood.sh [build-dir] [MB] [RATE] [CLOCK]
set -euo pipefail
build=${1:-build}
mb=${2:-16}
rate=${3:-2000000}
clock=${4:-0.01}
kiv=$(cd "$build" && pwd)/kiv
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/flood_host.py" make "$dir" "$mb"
cp "$here/flood_host.py" "$dir/host.py"
python3 - "$kiv" "$dir" "$rate" "$clock" <<'PY'
import os, pty, sys, time, select, signal
kiv, d, rate, clock = sys.argv[1:5]
size = os.path.getsize(d + '/flood.txt')
def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])) / os.sysconf("SC_CLK_TCK")
def run(label, argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(argv[0], argv)
    t0 = time.time(); tail = b''; got = 0; c = 0
    while True:
        r, _, _ = select.select([fd], [], [], 30)
        if not r: print(f"{label}: stalled"); break
        try: b = os.read(fd, 65536)
        except OSError: break
        got += len(b); tail = (tail + b)[-64:]
        if b'END-OF-FLOOD' in tail or b'OVERRUN' in tail: break
    t1 = time.time()
    try: c = cpu(pid)
    except OSError: pass
    note = ' (OVERRUN)' if b'OVERRUN' in tail else ''
    print(f"{label}: {size / (t1 - t0) / 1e6:.2f} MB/s, {c:.2f} s CPU (program and its children){note}")
    os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
run("cat through a pty       ", ["/bin/cat", "flood.txt"])
host = f"--line=exec:python3 host.py --rate {rate}"
print(f"host rate {float(rate) / 1e6:.2f} MB/s, --clock={clock}")
run("kiv unix (no capture)   ", [kiv, "--console=h19", host, f"--clock={clock}", "unix"])
run("kiv t flood.log (capture)", [kiv, "--console=h19", host, f"--clock={clock}", "t", "flood.log"])
PY
