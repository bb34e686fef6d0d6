#!/usr/bin/env bash
# Runs every benchmark program of the build; each prints its own figures.
set -euo pipefail
build=${1:-build}
mapfile -t benches < <(find "$build/bench" -maxdepth 2 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b"
done
