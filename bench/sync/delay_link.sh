#!/usr/bin/env bash
# delay_link.sh DIR NS_A NS_B DELAY_MS: two network namespaces, 10.77.0.1 in
# NS_A and 10.77.0.2 in NS_B, each on a tap of a switch of its own (NS_A's a
# hub), the two switches joined by a wire that holds every frame DELAY_MS in
# each direction (so a round trip takes twice that). Prints "ready" once the
# link is up, then holds it until its standard input ends (the bench exited,
# however it ended) or it is told to stop; either way it takes down the
# namespaces, the processes inside them, the switches and the wire. Needs root.
set -u
dir=$1 ns_a=$2 ns_b=$3 delay=$4

cleanup() {
  trap - EXIT INT TERM HUP
  for ns in "$ns_a" "$ns_b"; do
    if [ -e "/run/netns/$ns" ]; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    fi
  done
  for f in "$dir/wire.pid" "$dir/sw_a.pid" "$dir/sw_b.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  for ns in "$ns_a" "$ns_b"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "failed: $*"; exit 1; }

mkdir -p "$dir" || fail "mkdir $dir"
ip netns add "$ns_a" || fail "netns $ns_a"
ip netns add "$ns_b" || fail "netns $ns_b"

# A switch inside each namespace makes its tap there.
side() {  # ns switch-name hub-flag address
  ip netns exec "$1" vde_switch $3 -t tap0 -s "$dir/$2" -d -p "$dir/$2.pid" >/dev/null 2>&1 || fail "switch $2"
  for _ in $(seq 100); do ip netns exec "$1" ip link show tap0 >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$1" ip link set lo up || fail "lo in $1"
  ip netns exec "$1" ip addr add "$4/24" dev tap0 || fail "address in $1"
  ip netns exec "$1" ip link set tap0 up || fail "tap0 up in $1"
}
side "$ns_a" sw_a -x 10.77.0.1
side "$ns_b" sw_b "" 10.77.0.2

wirefilter -v "$dir/sw_a:$dir/sw_b" -d "$delay" --daemon --pidfile "$dir/wire.pid" >/dev/null 2>&1 || fail "wirefilter"
for _ in $(seq 100); do [ -s "$dir/wire.pid" ] && break; sleep 0.05; done
[ -s "$dir/wire.pid" ] || fail "wirefilter did not start"

echo ready
# Held until the bench closes our input.
while read -r _; do :; done
