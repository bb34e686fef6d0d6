#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time; fails on the first crash.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
mapfile -t fuzzers < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ "${#fuzzers[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets built"
  exit 0
fi
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=$(dirname "$f")/seeds/$name
  echo "fuzz: $name for ${seconds}s"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  "$f" "${args[@]}" 2>"$build/$name.log" || { tail -50 "$build/$name.log"; echo "fuzz: $name failed"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
done
