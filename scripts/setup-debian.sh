#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make git ca-certificates
  libsqlite3-dev libmbedtls-dev nlohmann-json3-dev uthash-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libxtst-dev libgstreamer1.0-dev clang libclang-rt-14-dev
  nodejs npm iproute2
  # The interface's labels and share badges carry emoji; without this font they draw as boxes.
  fonts-noto-color-emoji
)

# Only the benchmarks compare against these; the product never links them.
bench_packages=(
  libsodium-dev libvips-tools nginx-light nftables
  # The sync latency bench's 50 ms round trip: a switch per namespace and a delaying wire.
  vde-switch vde-wirefilter
)
if [ "${1:-}" = "--bench" ]; then
  packages+=("${bench_packages[@]}")
fi

# One query for all of them: `make run` passes through here every time.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '$4 == "installed" {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

# A machine that already has node and npm on PATH (not from Debian) keeps them.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
