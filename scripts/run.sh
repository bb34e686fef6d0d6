#!/usr/bin/env bash
# Opens the Tessra window with a Quor core beside it. A core already answering on the
# socket is used; otherwise one is started here and stopped with the window. On first
# use an identity is created and granted to Tessra, so the window starts ready.
set -euo pipefail
build=${1:-build}
core="$build/core/quor-core/quor-core"
app="$build/apps/tessra/backend/tessra"
admin="$build/tools/tessra-admin"

for p in "$core" "$app" "$admin"; do
  if [ ! -x "$p" ]; then
    echo "run: $p is not built (run: make build)" >&2
    exit 1
  fi
done
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
core=$(abs "$core"); app=$(abs "$app"); admin=$(abs "$admin")

state="${XDG_STATE_HOME:-$HOME/.local/state}/tessra-core"
socket="${QUOR_SOCKET:-$HOME/.quor/core.sock}"
mkdir -p "$state" "$(dirname "$socket")"

# Whatever this script started ends with it. The window runs in the background so that
# a TERM or INT sent to this script is acted on at once, not after the window closes.
core_pid= admin_pid= app_pid=
stop() {
  for p in $app_pid $admin_pid $core_pid; do kill "$p" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

if ! "$admin" --check --socket "$socket"; then
  rm -f "$socket"  # left by a core that is gone
  (cd "$state" && exec "$core" -t "unix:$socket") > "$state/core.log" 2>&1 &
  core_pid=$!
  deadline=$(( $(date +%s) + 30 ))
  until "$admin" --check --socket "$socket"; do
    kill -0 "$core_pid" 2>/dev/null || { echo "run: quor-core ended; see $state/core.log" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "run: quor-core does not answer on $socket; see $state/core.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "run: quor-core started on $socket (log: $state/core.log)"
fi

# First use: an identity for Tessra. The grant waits until the window has registered.
marker="$state/tessra-identity-granted"
if [ ! -e "$marker" ]; then
  ( "$admin" --socket "$socket" && touch "$marker" ) &
  admin_pid=$!
fi

QUOR_SOCKET="$socket" "$app" &
app_pid=$!
wait "$app_pid"
