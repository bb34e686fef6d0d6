#!/usr/bin/env bash
# Opens the Tessra window with a Quor core beside it. A core already answering on the
# socket is used; otherwise one is started here and stopped with the window. On first
# use an identity is created and granted to Tessra, so the window starts ready.
#
#   run.sh [--no-discovery] [--name NAME] [--address IP:PORT] [BUILD]
#     --no-discovery    the core started here neither announces nor listens on the local network
#     --name NAME       first use names the identity NAME (default: the account's full name or login)
#     --address IP:PORT first use records where peers reach this core (again at every start)
# TESSRA_APP, when set, is run as the window instead of the built tessra (the tests' own window).
set -euo pipefail
usage() {
  echo "usage: scripts/run.sh [--no-discovery] [--name NAME] [--address IP:PORT] [BUILD]" >&2
  exit 2
}
build=build
core_flags=() admin_flags=() address=
while [ $# -gt 0 ]; do
  case $1 in
    --no-discovery) core_flags+=(-b -l) ;;
    --name) [ $# -ge 2 ] || usage; admin_flags+=(--name "$2"); shift ;;
    --address) [ $# -ge 2 ] || usage; address=$2; admin_flags+=(--address "$2"); shift ;;
    -*) usage ;;
    *) build=$1 ;;
  esac
  shift
done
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
  (cd "$state" && exec "$core" "${core_flags[@]+"${core_flags[@]}"}" -t "unix:$socket") > "$state/core.log" 2>&1 &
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
# An address given is recorded at every start, since it may have changed.
marker="$state/tessra-identity-granted"
if [ ! -e "$marker" ] || [ -n "$address" ]; then
  ( "$admin" --socket "$socket" "${admin_flags[@]+"${admin_flags[@]}"}" && touch "$marker" ) &
  admin_pid=$!
fi

QUOR_SOCKET="$socket" "${TESSRA_APP:-$app}" &
app_pid=$!
wait "$app_pid"
