#!/usr/bin/env bash
# Runs one command of the web build (npm ci, npm run build, npm test) with a Node that
# the web tools accept (20.19 or later; vite and cbor2 need it). The Node on PATH is used
# when it is new enough; otherwise (Debian 12 ships 18) the Node and npm pinned in
# scripts/web-node/ are installed from the npm registry, with the system's npm, into
# $TESSRA_WEB_NODE (default: build/web-node/ in the project root) and put first on PATH.
# The system's Node is left as it is.
#
#   web-node.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
dir=${TESSRA_WEB_NODE:-$root/build/web-node}

new_enough() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}

if ! command -v node >/dev/null 2>&1; then
  echo "web-node: no node on PATH (run: bash scripts/setup-debian.sh)" >&2
  exit 1
fi
if ! new_enough node; then
  # npm ci again only when the pinned versions changed (npm ci empties node_modules, stamp included).
  stamp=$dir/node_modules/.tessra-web-node
  if [ ! -e "$stamp" ] || ! cmp -s "$here/web-node/package-lock.json" "$dir/package-lock.json"; then
    echo "web-node: node $(node --version) is older than the web tools accept; installing node and npm from the registry into $dir"
    mkdir -p "$dir"
    cp "$here/web-node/package.json" "$here/web-node/package-lock.json" "$dir/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
  export PATH="$dir/node_modules/.bin:$PATH"
  if ! new_enough node; then
    echo "web-node: $dir holds no node for $(uname -m)" >&2
    exit 1
  fi
fi
exec "$@"
