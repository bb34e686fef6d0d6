#!/usr/bin/env bash
# Runs the tests that depend on the machine's own addresses again in a network namespace
# that has only loopback, as on a machine with no network: they must pass there too.
#   check-loopback-only.sh BUILD_DIR JOBS
set -uo pipefail
build=${1:-build} jobs=${2:-4}
# Local discovery, the addresses a core names for itself (host.get, cards, first use, ICE
# candidates, relay records).
tests='^(Nearby\.|HostLocalAddress\.|CoreProcessTest\.HostGet|TessraAdmin\.|Relay\.|Strategy\.|Agent[A-Za-z]*\.)'
if [ "$(id -u)" -ne 0 ]; then
  echo "check-loopback-only: skipped, a network namespace needs root"
  exit 0
fi
exec unshare -n -- sh -c 'ip link set lo up && exec ctest --test-dir "$1" -R "$2" -j"$3" --output-on-failure --timeout 600' \
  sh "$build" "$tests" "$jobs"
