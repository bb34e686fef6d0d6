#!/usr/bin/env bash
# Shows that the web set-up, build and tests work on a stock Debian 12, whose Node is 18
# (older than the web tools accept): Debian's own nodejs 18 package is unpacked into a
# temporary directory and put first on PATH, without touching the machine's Node, and
# the Makefile's web steps then run on a copy of the web sources.
#
#   check-debian-node.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessra-debian-node-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

version() { apt-cache madison nodejs 2>/dev/null | awk -F' *[|] *' '$2 ~ /^18\./ {print $2; exit}'; }
v=$(version)
if [ -z "$v" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  v=$(version)
fi
if [ -z "$v" ]; then
  echo "check-debian-node: skipped: apt knows no nodejs 18 package (not Debian 12?)"
  exit 0
fi

# Debian's node is a small program over libnode108; the libraries it links are on every
# machine that built this project, the three packages of modules it loads may not be. It
# loads some of its own built-in modules from /usr/share/nodejs, so the web steps run in a
# mount namespace of their own where the unpacked /usr/share lies over the machine's
# (read-only, seen by nothing else): that needs root.
if [ "$(id -u)" -ne 0 ]; then
  echo "check-debian-node: skipped: needs root (a mount namespace)"
  exit 0
fi
mkdir -p "$tmp/debs" "$tmp/root" "$tmp/bin"
# Without the package archive (a machine with no network but loopback) there is nothing to show.
if ! (cd "$tmp/debs" && apt-get download -q "nodejs=$v" "libnode108=$v" node-acorn node-cjs-module-lexer node-undici \
  >"$tmp/download.log" 2>&1); then
  echo "check-debian-node: skipped: Debian's nodejs $v could not be downloaded:"
  grep -v '^W: Download is performed unsandboxed' "$tmp/download.log" | tail -3
  exit 0
fi
for d in "$tmp"/debs/*.deb; do dpkg-deb -x "$d" "$tmp/root"; done
cat > "$tmp/bin/node" <<EOF
#!/bin/sh
LD_LIBRARY_PATH="$tmp/root/usr/lib/$(gcc -print-multiarch)" exec "$tmp/root/usr/bin/node" "\$@"
EOF
chmod +x "$tmp/bin/node"
export PATH="$tmp/bin:$PATH"
got=$(node --version)
case $got in
  v18.*) echo "check-debian-node: Debian's node $got is first on PATH" ;;
  *) echo "check-debian-node: expected Debian's node 18 on PATH, got $got" >&2; exit 1 ;;
esac

# What the web steps read: the Makefile, the scripts, the web sources and the shell's page module.
mkdir -p "$tmp/src/apps/tessra" "$tmp/src/core/webview-shell"
cp -r "$root/Makefile" "$root/scripts" "$tmp/src/"
cp -r "$root/core/webview-shell/js" "$tmp/src/core/webview-shell/"
tar -C "$root/apps/tessra" --exclude=node_modules --exclude=dist --exclude=dist-testbed -cf - webui |
  tar -C "$tmp/src/apps/tessra" -xf -

TESSRA_WEB_NODE="$tmp/web-node" unshare --mount --propagation private bash -c '
  mount -t overlay overlay -o "lowerdir=$1/root/usr/share:/usr/share" /usr/share &&
  exec make -C "$1/src" --no-print-directory webui webui-tests' _ "$tmp"

for f in dist/index.html dist-testbed/index.html; do
  [ -s "$tmp/src/apps/tessra/webui/$f" ] || { echo "check-debian-node: the web build wrote no $f" >&2; exit 1; }
done
[ -x "$tmp/web-node/node_modules/.bin/node" ] || { echo "check-debian-node: no Node was brought in" >&2; exit 1; }
got=$(node --version)
[[ $got == v18.* ]] || { echo "check-debian-node: PATH's node changed to $got" >&2; exit 1; }
echo "check-debian-node: the web set-up, build and tests passed with Debian's node 18 first on PATH"
