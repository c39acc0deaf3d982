#!/usr/bin/env bash
# ombrel in terminal mode: CPU while idle for 10 s, and a flood from an exec
# line shown on the console (a pseudo-terminal) with the capture buffer off
# and on, beside kiv's terminal mode on the same data. The host honours
# XOFF/XON, starts when it reads "g" and sends as fast as it can.
# Usage: bench/ombrel_flood.sh [build-dir] [MB]
set -euo pipefail
build=${1:-build}
mb=${2:-4}
bin=$(cd "$build" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/flood_host.py" make "$dir" "$mb"
cp "$here/flood_host.py" "$dir/host.py"
python3 - "$bin" "$dir" "$here" <<'PY'
import os, pty, sys, time, select, signal
bin, d = sys.argv[1:3]
sys.path.insert(0, sys.argv[3])
from flood_host import own_cpu as cpu
size = os.path.getsize(d + '/flood.txt')
def drain(fd, t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if r:
            try: os.read(fd, 65536)
            except OSError: return
def start(argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(argv[0], argv)
    drain(fd, 1.0)
    return pid, fd
def idle():
    pid, fd = start([bin + "/ombrel", "--line=loopback"])
    c0 = cpu(pid); drain(fd, 10.0); c1 = cpu(pid)
    print(f"ombrel idle in terminal mode: {c1 - c0:.3f} s CPU in 10 s")
    os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
def flood(label, argv, keys):
    pid, fd = start(argv)
    c0 = cpu(pid)
    os.write(fd, keys)
    t0 = time.time(); tail = b''
    while True:
        r, _, _ = select.select([fd], [], [], 30)
        if not r: print(f"{label}: stalled"); break
        try: b = os.read(fd, 65536)
        except OSError: break
        tail = (tail + b)[-64:]
        if b'END-OF-FLOOD' in tail: break
    t1 = time.time()
    c = cpu(pid) - c0
    print(f"{label}: {size / (t1 - t0) / 1e6:.2f} MB/s, {c:.3f} s CPU, {c / (size / 1e6):.3f} s CPU per MB")
    os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
idle()
host = "--line=exec:python3 host.py --go"
print(f"flood of {size / 1e6:.1f} MB")
flood("ombrel, capture off", [bin + "/ombrel", "--console=h19", host], b"g")
flood("ombrel, capture on ", [bin + "/ombrel", "--console=h19", host], b"\x1d4g")
flood("kiv unix            ", [bin + "/kiv", "--console=h19", host, "unix"], b"g")
flood("kiv t file (capture)", [bin + "/kiv", "--console=h19", host, "t", "flood.log"], b"g")
PY
