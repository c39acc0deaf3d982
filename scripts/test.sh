#!/usr/bin/env bash
# Builds everything twice (warnings as errors; then with address and
# undefined-behaviour sanitizers) and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for variant in build build-asan; do
  extra=()
  [ "$variant" = build-asan ] && extra=(-DKIV_SANITIZE=ON)
  generator=()
  if [ ! -f "$variant/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S . -B "$variant" "${generator[@]}" -DKIV_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
