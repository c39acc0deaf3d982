#!/usr/bin/env bash
# Checks (default) or applies (--fix) .clang-format on every C++ file git
# tracks; the check lists the files that differ and fails when any does.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted (scripts/format.sh --fix): %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "formatting: ${#files[@]} files match .clang-format"
