#!/usr/bin/env bash
# Runs a command (the unit tests) with a temporary directory of its own and fails when
# the command leaves anything in that directory, in /run, or directly below /tmp under the
# names of the tests that make their directories there whatever TMPDIR says, or writes
# anything into the real home's .local, .config or .cache.
# Otherwise the command's own status is the result.
#   check-leftovers.sh COMMAND...
set -uo pipefail
shopt -s extglob nullglob dotglob
own=$(mktemp -d "${TMPDIR:-/tmp}/tt.XXXXXX") || exit 1
chmod 1777 "$own"  # as /tmp: the tests that drop to another user still reach their files
tmp_names='@(quor-*|identity_db_*|identity_ops_*|signing_*)'

listing() {  # DIR [PATTERN]: the entries directly below DIR, one a line, sorted
  local e
  for e in "$1"/*; do
    # shellcheck disable=SC2053
    [[ ${e##*/} == ${2:-*} ]] && printf '%s\n' "$e"
  done | sort
}
# /run/netns is the system's place for named namespaces, made once by the first one; the
# namespaces the tests name there must be gone again.
run_listing() { { listing /run | grep -vx /run/netns; listing /run/netns; } | sort; }
run_before=$(run_listing)
tmp_before=$(listing /tmp "$tmp_names")
# Whatever below the real home's .local, .config and .cache is newer than this mark (a
# directory the tests made included) was written while they ran.
home_mark=$(mktemp "${TMPDIR:-/tmp}/home-mark.XXXXXX") || exit 1
home_written() {
  local d
  for d in "$HOME/.local" "$HOME/.config" "$HOME/.cache"; do
    [ -e "$d" ] && find "$d" -newer "$home_mark" 2>/dev/null
  done | sort
}

TMPDIR=$own "$@"
status=$?

# What is left in the tests' own directory, with what it holds (which test or task made it).
own_left=$(listing "$own" | while IFS= read -r e; do find "$e" -maxdepth 3 | sort; done)
left=$(
  printf '%s\n' "$own_left"
  comm -13 <(printf '%s\n' "$run_before") <(run_listing)
  comm -13 <(printf '%s\n' "$tmp_before") <(listing /tmp "$tmp_names")
  home_written
)
rm -rf "$own" "$home_mark"
left=$(printf '%s\n' "$left" | sed '/^$/d')
if [ -n "$left" ]; then
  echo "check-leftovers: the tests left these behind:" >&2
  printf '%s\n' "$left" | sed 's/^/  /' >&2
  exit 1
fi
exit "$status"
