#!/usr/bin/env bash
# Runs a test command with a home and XDG directories of its own, removed afterwards, so
# what GTK, WebKit and GStreamer keep (recent files, settings, caches) never reaches the
# real home of whoever runs the tests.
#   test-home.sh COMMAND...
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/test-home.XXXXXX") || exit 1
chmod 755 "$home"  # tests that run a window as another user still read it
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
# The command runs in a process group of its own: what it started and left behind (a web
# process still closing) can write below the home after the command ends, so the group
# is ended before the home is removed.
set -m
"$@" &
group=$!
end_group() {
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL -- "-$group" 2>/dev/null
  return 0
}
trap 'end_group; rm -rf "$home"; exit 143' TERM INT
wait "$group"
rc=$?
end_group
rm -rf "$home"
exit $rc
