#!/usr/bin/env bash
# The web app in headless Chromium on generated vaults of 1k, 5k and 10k notes: navigation until
# the graph is drawn, the Force view's median frame time, and the size of the embedded files.
#
#   bench/webapp_bench.sh [build dir] [notes...]     default: build, 1000 5000 10000
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
sizes=${*:-1000 5000 10000}
for b in "$build/qelt" "$build/bench/gen_vault"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
echo "cores: $(nproc)"
echo "embedded web files (bytes):"
(cd "$here/../src/web/assets" && wc -c ./* | sed 's/^/  /')
wc -c "$here/../node_modules/@fontsource/geist-sans/files/geist-sans-latin-400-normal.woff2" \
      "$here/../node_modules/@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2" | sed 's/^/  /'
# The pages are served by `qelt ui` of the same build as the one that indexes.
QELT_BIN="$build/qelt" node "$here/webapp_bench.mjs" "$build/qelt" "$build/bench/gen_vault" $sizes
