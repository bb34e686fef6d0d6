#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time, as many at once
# as there are cores; fails when any target finds a crash.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-$(nproc)}
mapfile -t fuzzers < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ "${#fuzzers[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets built"
  exit 0
fi

run_one() {
  local f=$1 build=$2 seconds=$3
  local name corpus seeds log
  name=$(basename "$f")
  case " ${FUZZ_LONG:-} " in *" $name "*) seconds=${FUZZ_LONG_SECONDS:-$seconds} ;; esac
  corpus="$build/corpus/$name"
  seeds=$(dirname "$f")/seeds/$name
  log="$build/$name.log"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -artifact_prefix="$build/$name-" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$f" "${args[@]}" >"$log" 2>&1; then
    echo "fuzz: $name ok, $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds}s"
  else
    tail -60 "$log"
    echo "fuzz: $name FAILED (log: $log)"
    return 1
  fi
}
export -f run_one
export FUZZ_LONG FUZZ_LONG_SECONDS
printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds"
