#!/usr/bin/env bash
# Runs a test command with a home and XDG directories of its own, removed afterwards, so
# what GTK, WebKit and GStreamer keep (recent files, settings, caches) never reaches the
# real home of whoever runs the tests.
#   test-home.sh COMMAND...
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/test-home.XXXXXX") || exit 1
chmod 755 "$home"  # tests that run a window as another user still read it
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
"$@"
