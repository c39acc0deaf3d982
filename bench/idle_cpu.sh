#!/usr/bin/env bash
# CPU time kiv uses while it sits at its prompt (and in terminal mode) for
# 10 seconds each, under a pseudo-terminal. Usage: bench/idle_cpu.sh [build-dir]
set -euo pipefail
build=${1:-build}
kiv=$(cd "$build" && pwd)/kiv
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
measure() {  # $1 = label, $2 = keys typed after the prompt
  python3 - "$kiv" "$dir" "$2" "$1" <<'PY'
import os, pty, sys, time, select
kiv, d, keys, label = sys.argv[1:5]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(d)
    os.execv(kiv, [kiv, "--line=loopback"])
def drain(t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if r:
            try: os.read(fd, 65536)
            except OSError: return
drain(1.0)
if keys: os.write(fd, keys.encode()); drain(0.5)
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
c0 = cpu(); drain(10.0); c1 = cpu()
print(f"{label}: {c1 - c0:.3f} s CPU in 10 s")
os.kill(pid, 9)
PY
}
measure "at the prompt" ""
measure "in terminal mode" $'unix\r'
