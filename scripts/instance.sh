#!/usr/bin/env bash
# Starts one Tessra installation of several on this machine, for trying and testing two
# users: its own home directory and its own network namespace (so its own 127.0.0.1,
# where the media port 9123 and the core's ports are free), joined to the other
# installations by the bridge tessra-br0 on 10.77.0.0/24, with its window on this
# display. scripts/run.sh runs inside it and starts the installation's own core, whose
# local discovery finds the other installations' cores; first use names the identity NAME
# and records the installation's address, so its contact card carries it. The bridge has no address on
# this machine and the namespaces no route but the local broadcast onto the bridge, so
# nothing that an installation sends leaves the machine. Ends, and removes its namespace, with the window.
#
#   sudo scripts/instance.sh NAME [BUILD]    start installation NAME (build dir default: build)
#
# Needs root for the namespace; the window runs as the user who called sudo. Homes live
# under $TESSRA_INSTANCES (default: that user's ~/.local/share/tessra-instances).
set -euo pipefail

usage() {
  echo "usage: sudo scripts/instance.sh NAME [BUILD]   (NAME: 1-12 of a-z 0-9 -)" >&2
  exit 2
}
[ $# -ge 1 ] || usage
name=$1
build=${2:-build}
[[ $name =~ ^[a-z0-9][a-z0-9-]{0,11}$ ]] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "instance: a network namespace needs root; run: sudo $0 $*" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" 2>/dev/null && pwd) || { echo "instance: no build directory $2 (run: make build)" >&2; exit 1; }

# The window runs as the user behind sudo, with that user's display.
uid=${SUDO_UID:-0}
gid=${SUDO_GID:-0}
user_home=$(getent passwd "$uid" | cut -d: -f6)
base=${TESSRA_INSTANCES:-$user_home/.local/share/tessra-instances}
home=$base/$name
as_user=()
if [ "$uid" -ne 0 ]; then
  as_user=(setpriv "--reuid=$uid" "--regid=$gid" --init-groups)
fi
"${as_user[@]}" mkdir -p "$home"
xauth=${XAUTHORITY:-$user_home/.Xauthority}

ns=tessra-$name
bridge=tessra-br0
subnet=10.77.0

# One allocation at a time: the host end of each installation's link is named after its
# address (tsr-<n> for 10.77.0.<n>). The last installation to end removes the lock file
# with the bridge; whoever then holds the removed file's lock takes the new file's.
lockfile=/run/tessra-instances.lock
take_lock() {
  while :; do
    exec 9>>"$lockfile"
    flock 9
    [ "$lockfile" -ef /proc/self/fd/9 ] && return
    exec 9>&-
  done
}
take_lock
if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
  if [ -n "$(ip netns pids "$ns")" ]; then
    echo "instance: $name is already running (namespace $ns)" >&2
    exit 1
  fi
  ip netns delete "$ns"  # left by an installation that did not end cleanly
fi
n=
for i in $(seq 2 254); do
  if ! ip link show "tsr-$i" >/dev/null 2>&1; then n=$i; break; fi
done
[ -n "$n" ] || { echo "instance: no free address on $subnet.0/24" >&2; exit 1; }
address=$subnet.$n

cleanup() {
  set +e
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
    sleep 0.1
  done
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns delete "$ns" 2>/dev/null  # takes the link pair with it
  ip link delete "tsr-$n" 2>/dev/null
  take_lock
  if [ -z "$(ip -o link show master "$bridge" 2>/dev/null)" ]; then
    ip link delete "$bridge" 2>/dev/null
    rm -f "$lockfile"
  fi
  exec 9>&-
}
trap cleanup EXIT

if ! ip link show "$bridge" >/dev/null 2>&1; then
  ip link add "$bridge" type bridge
fi
ip link set "$bridge" up
ip netns add "$ns"
ip link add "tsr-$n" type veth peer name "tsrp-$n"
ip link set "tsr-$n" master "$bridge" up
ip link set "tsrp-$n" netns "$ns"
ip -n "$ns" link set "tsrp-$n" name eth0
ip -n "$ns" addr add "$address/24" dev eth0
ip -n "$ns" link set eth0 up
ip -n "$ns" link set lo up
# Local discovery broadcasts to 255.255.255.255; this route takes them onto the bridge
# and nowhere else (there is no default route).
ip -n "$ns" route add 255.255.255.255/32 dev eth0
flock -u 9
exec 9>&-

echo "instance $name: address $address, home $home, namespace $ns"
echo "instance $name: its tessra-admin: tessra-admin --socket $home/.quor/core.sock card"

# The installation's settings all follow from its HOME.
ip netns exec "$ns" "${as_user[@]}" env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
  -u QUOR_SOCKET HOME="$home" XAUTHORITY="$xauth" \
  bash "$here/run.sh" --name "$name" --address "$address:37009" "$build" &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT
set +e
wait "$child"
status=$?
# A TERM or INT interrupts the first wait; the second waits for the window to end.
if kill -0 "$child" 2>/dev/null; then
  wait "$child"
  status=$?
fi
exit "$status"
