#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers; folder build-fuzz) and runs each for a bounded time, several
# at once. Fails when any target reports a crash, a sanitizer error, a
# failed check, a hang or a leak.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#
# SECONDS per target (default 15, or $FUZZ_SECONDS), JOBS targets at once
# (default: the processor count), TARGET names as in fuzz/NAME.cpp (default
# all). Seeds come from fuzz/corpus/NAME/; what a run adds to its corpus is
# thrown away. Inputs that failed are kept in build-fuzz/findings/ with the
# command that replays them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-15}
jobs=$(nproc 2>/dev/null || echo 2)
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

generator=()
if [ ! -f build-fuzz/CMakeCache.txt ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build build-fuzz -j "$jobs" --target "${build_targets[@]}"

# The targets' drives and the runs' corpora live in a temporary folder
# (memory-backed where the machine has one), removed at the end.
base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/kivfuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=$root/build-fuzz/findings
mkdir -p "$findings"

run_one() {
  local name=$1
  local dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/tmp"
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  local rc=0
  (cd "$dir" && TMPDIR="$dir/tmp" "$root/build-fuzz/fuzz/fuzz_$name" "$dir/corpus" "${seeds[@]}" \
     -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$findings/$name-" >"$dir/log" 2>&1) || rc=$?
  local runs speed
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  if [ "$rc" -ne 0 ]; then
    {
      echo "FAIL $name (exit $rc)"
      grep -E "ERROR|runtime error|check failed|SUMMARY|Test unit written" "$dir/log" | head -20 || true
      echo "  replay: build-fuzz/fuzz/fuzz_$name FILE (the file above)"
    } >"$dir/result"
    cp "$dir/log" "$findings/$name.log"
  else
    printf '%-24s %9s runs %7s/s\n' "$name" "${runs:-?}" "${speed:-?}" >"$dir/result"
  fi
  echo "$rc" >"$dir/rc"
}

echo "fuzzing ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/$name.cpp" ]; then echo "no target fuzz/$name.cpp" >&2; exit 2; fi
done
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do
  cat "$work/$name/result" 2>/dev/null || echo "FAIL $name (no result)"
  [ "$(cat "$work/$name/rc" 2>/dev/null)" = 0 ] || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults: inputs and logs in build-fuzz/findings/" >&2
  exit 1
fi
echo "fuzzing found nothing"
