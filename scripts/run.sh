#!/usr/bin/env bash
# Starts a core beside the application and then the application window.
set -euo pipefail
build=${1:-build}
core="$build/core/quor-core/quor-core"
app="$build/apps/tessra/backend/tessra"

if [ ! -x "$core" ] || [ ! -x "$app" ]; then
  echo "run: the window is not built yet; this build made:"
  find "$build" -type f -perm -u+x \( -name 'quor-core' -o -name 'tessra' -o -name '*_test' -o -name 'bench_*' \) \
    -printf '  %P\n' | sort
  exit 0
fi

state="${XDG_STATE_HOME:-$HOME/.local/state}/tessra-core"
mkdir -p "$state"
socket="${QUOR_SOCKET:-$HOME/.quor/core.sock}"
mkdir -p "$(dirname "$socket")"
core_abs=$(cd "$(dirname "$core")" && pwd)/$(basename "$core")
app_abs=$(cd "$(dirname "$app")" && pwd)/$(basename "$app")
(cd "$state" && exec "$core_abs" -t "unix:$socket") &
core_pid=$!
trap 'kill $core_pid 2>/dev/null || true' EXIT
QUOR_SOCKET="$socket" "$app_abs"
