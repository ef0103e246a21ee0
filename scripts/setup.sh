#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (skipped when all is present),
# brings node_modules up to date with package-lock.json, and configures + builds Release into build/.
# Usage: scripts/setup.sh [--no-build | --target NAME]   (--target builds that one target, e.g. qelt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages=(
  g++ cmake ninja-build pkg-config ccache git
  libsqlite3-dev nlohmann-json3-dev libyaml-dev libre2-dev libutf8proc-dev libssl-dev
  libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev libboost-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtree-sitter-dev universal-ctags
  libssh-dev openssh-client tmux
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev
  python3 jq chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another packaging that bundles npm; ask for the commands, not the packages.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# node_modules is stale when package-lock.json changed since the last install.
stamp=node_modules/.qelt-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "setup: npm ci" >&2
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

[ "${1:-}" = "--no-build" ] && exit 0
targets=()
if [ "${1:-}" = "--target" ]; then
  [ -n "${2:-}" ] || { echo "setup: --target needs a target name (e.g. qelt)" >&2; exit 2; }
  targets=(--target "$2")
fi

build=${QELT_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
