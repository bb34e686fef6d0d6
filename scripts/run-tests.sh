#!/usr/bin/env bash
# Runs each named make target as one part of the tests, every one of them even when an
# earlier one fails, then prints one summary line per part. Exits non-zero when any failed.
#   run-tests.sh MAKE PART...
set -uo pipefail
make_cmd=$1
shift

names=() results=()
for part in "$@"; do
  start=$(date +%s)
  $make_cmd --no-print-directory "$part"
  status=$?
  secs=$(( $(date +%s) - start ))
  names+=("$part")
  if [ "$status" -eq 0 ]; then
    results+=("passed in ${secs}s")
  else
    results+=("FAILED (exit $status) after ${secs}s")
  fi
done

echo
echo "== test summary"
failed=0
for i in "${!names[@]}"; do
  printf 'test: %-12s %s\n' "${names[$i]}" "${results[$i]}"
  case ${results[$i]} in FAILED*) failed=1 ;; esac
done
exit "$failed"
